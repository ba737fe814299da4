#include "support/tinyproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/files.h"
#include "support/ports.h"

namespace keplux::test {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

}  // namespace

bool TinyProxy::available() { return access(kProgram, X_OK) == 0; }

TinyProxy::TinyProxy() {
  port_ = unused_port();  // tinyproxy can't take port 0
  const std::string config = (dir_.root() / "tinyproxy.conf").string();
  const std::string log_path = (dir_.root() / "tinyproxy.log").string();
  {
    std::ofstream conf(config);
    conf << "Port " << port_ << "\n"
         << "Listen 127.0.0.1\n"
         << "Timeout 30\n"
         << "Allow 127.0.0.1\n"
         << "LogLevel Info\n"
         << "MaxClients 20\n"
         << "ViaProxyName \"" << kViaName << "\"\n";
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string program = kProgram;
  std::string foreground = "-d";
  std::string config_flag = "-c";
  char* argv[] = {program.data(), foreground.data(), config_flag.data(),
                  const_cast<char*>(config.c_str()), nullptr};
  char* envp[] = {nullptr};
  int spawned = posix_spawn(&pid_, kProgram, &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("posix_spawn tinyproxy");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!accepts(port_)) {
    bool exited = waitpid(pid_, nullptr, WNOHANG) == pid_;
    if (exited || std::chrono::steady_clock::now() > deadline) {
      // The destructor won't run for a half-made object: clean up here.
      if (!exited) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
      }
      std::string text = log();
      throw std::runtime_error("tinyproxy didn't start: " + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TinyProxy::~TinyProxy() {
  if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string TinyProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string TinyProxy::log() const { return read_file(dir_.root() / "tinyproxy.log"); }

}  // namespace keplux::test
