// keplux-dev-gateway: the local development gateway. Parses its options, starts the gateway
// on a loopback address, prints the base URL as one line on standard output when ready, and
// stops cleanly on SIGINT or SIGTERM.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "gateway.h"
#include "listen_address.h"

namespace keplux::devgw {
namespace {

// Printed on stdout for --help; errors go to stderr instead.
constexpr char kUsage[] =
    "Usage: keplux-dev-gateway [--listen 127.0.0.1:PORT] [--data DIR]\n"
    "                          [--relay-timeout SECONDS] [--enable-faults]\n"
    "\n"
    "Serves the Keplux gateway contract on a loopback address for offline development.\n"
    "\n"
    "  --listen ADDR:PORT     loopback address to bind (default 127.0.0.1:8642; port 0 picks one)\n"
    "  --data DIR             keep apps, publications and uploads in DIR (default: a temporary\n"
    "                         directory removed on exit)\n"
    "  --relay-timeout SECS   how long a public request waits for an Origin reply (default 30)\n"
    "  --enable-faults        accept fault-injection rules at /_keplux-dev/faults (for tests)\n"
    "\n"
    "When ready it prints its base URL, for example http://127.0.0.1:8642/, on one line.\n";

// Parsed options plus the two flags that end the program before the gateway starts.
struct Args {
  GatewayOptions options;
  bool help = false;
  bool version = false;
};

Result<Args> parse_args(int argc, char** argv) {
  Args args;
  // Defaults are set before the loop, so a later --listen replaces them; a repeated option keeps
  // its last value.
  args.options.listen = ListenAddress{"127.0.0.1", kDefaultPort};
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Takes the next argument as this option's value and advances i past it, so the loop won't
    // read that value as an option.
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= argc) return fail(std::string(arg) + " needs a value");
      return std::string(argv[++i]);
    };
    // Parsing goes on after --help, so an unknown option later on the line still fails with exit
    // code 2.
    if (arg == "--help" || arg == "-h") {
      args.help = true;
    } else if (arg == "--version") {
      args.version = true;
    } else if (arg == "--enable-faults") {
      args.options.faults_enabled = true;
    } else if (arg == "--listen") {
      Result<std::string> v = value();
      if (!v) return fail(v.error());
      Result<ListenAddress> address = parse_listen_address(*v);
      if (!address) return fail(address.error());
      args.options.listen = *address;
    } else if (arg == "--data") {
      Result<std::string> v = value();
      if (!v) return fail(v.error());
      if (v->empty()) return fail("--data needs a directory");
      args.options.data_dir = *v;
    } else if (arg == "--relay-timeout") {
      Result<std::string> v = value();
      if (!v) return fail(v.error());
      // The digit-only check and the four-digit limit mean stoi can't throw here; e.g. "0" and
      // "3601" both fail the range.
      if (v->empty() || v->size() > 4 || v->find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(*v) < 1 || std::stoi(*v) > 3600) {
        return fail("--relay-timeout must be 1 to 3600 seconds");
      }
      args.options.relay.reply_timeout = std::chrono::seconds(std::stoi(*v));
    } else {
      std::string message = "Unknown option ";
      message += arg;
      message += "; try --help";
      return fail(message);
    }
  }
  return args;
}

int run(int argc, char** argv) {
  // Exit codes: 2 for bad options, 1 when the gateway can't start, and 0 for help, version or a
  // stop by signal.
  Result<Args> args = parse_args(argc, argv);
  if (!args) {
    std::fprintf(stderr, "%s\n", args.error().c_str());
    return 2;
  }
  if (args->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args->version) {
    std::puts("keplux-dev-gateway 0.1.0");
    return 0;
  }

  // Signals are taken by sigwait below; every thread the gateway starts inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // This has to come before Gateway::start; a thread started earlier would keep the old mask and
  // could receive the signal itself.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A write to a closed socket then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // Everything the gateway writes (state, sites, uploads) is for this user only.
  umask(077);

  Result<std::unique_ptr<Gateway>> gateway = Gateway::start(args->options);
  if (!gateway) {
    std::fprintf(stderr, "%s\n", gateway.error().c_str());
    return 1;
  }
  // Stdout carries only the URL line and is flushed at once, so a process reading the pipe sees it
  // right away; the message for people goes to stderr.
  std::fprintf(stdout, "%s\n", (*gateway)->base_url().c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "keplux-dev-gateway: serving at %s with data in %s; Ctrl-C stops it\n",
               (*gateway)->base_url().c_str(), (*gateway)->data_dir().c_str());

  int signal_number = 0;
  // Blocks the main thread until SIGINT or SIGTERM arrives, then stops the gateway before
  // returning.
  sigwait(&stop_signals, &signal_number);
  (*gateway)->stop();
  return 0;
}

}  // namespace
}  // namespace keplux::devgw

int main(int argc, char** argv) { return keplux::devgw::run(argc, argv); }
