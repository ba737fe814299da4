/*
 * Builds the bwrap command line and environment for a contained run. bwrap_arguments emits options
 * in a fixed order: isolation flags, system folders as read-only binds or recreated links, fresh
 * /proc, /dev and /tmp with an empty home, name-resolution and time files, the grants, the start
 * directory, and finally the program at kInnerExecutable with its arguments. bwrap_environment
 * passes through an allowlist of host variables and appends the sandbox variables last.
 */
#include "sandbox/bwrap_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace keplux {

Result<std::vector<std::string>> bwrap_arguments(const BwrapLayout& layout,
                                                 const std::vector<std::string>& rest) {
  // --share-net restores networking after --unshare-all; --info-fd 3 has bwrap report on
  // descriptor 3, which the caller must have open.
  std::vector<std::string> args = {"--unshare-all", "--share-net", "--die-with-parent",
                                   "--cap-drop",    "ALL",         "--hostname",
                                   "keplux",        "--info-fd",   "3"};
  // System programs, read-only; merged-/usr systems have links here that must stay links.
  for (const char* dir : {"/usr", "/bin", "/sbin", "/lib", "/lib64"}) {
    struct stat st {};
    // A folder that doesn't exist on this system is skipped rather than treated as an error.
    if (::lstat(dir, &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = ::readlink(dir, target, sizeof target);
      // A result that fills the buffer may be truncated, so it counts as a failure, just like a
      // read error.
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) {
        return fail("Couldn't resolve system runtime links");
      }
      // The link is recreated with its target text exactly as read, which may be relative (for
      // example /bin pointing to usr/bin); the folder it names is bound by its own entry.
      args.insert(args.end(), {"--symlink", std::string(target, static_cast<std::size_t>(n)), dir});
    } else {
      args.insert(args.end(), {"--ro-bind", dir, dir});
    }
  }
  // HOME becomes an empty directory, so nothing under the real home is visible unless a grant
  // below binds it in.
  args.insert(args.end(),
              {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--dir", layout.home});
  // Name resolution and time zone, so that HTTP and timestamps work as outside.
  for (const char* file : {"/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf", "/etc/gai.conf",
                           "/etc/ld.so.cache", "/etc/localtime"}) {
    struct stat st {};
    // stat follows links, so a missing file or a dangling link is left out.
    if (::stat(file, &st) == 0) args.insert(args.end(), {"--ro-bind", file, file});
  }
  for (const Grant& grant : layout.grants) {
    // When grants come in path order, as GrantList::sorted gives them, a folder is bound before
    // anything below it.
    args.insert(args.end(), {grant.writable ? "--bind" : "--ro-bind", grant.path, grant.path});
  }
  args.insert(args.end(), {"--dir", layout.cwd, "--chdir", layout.cwd});
  args.insert(args.end(), {"--ro-bind", layout.exe, kInnerExecutable, "--", kInnerExecutable});
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

std::vector<std::string> bwrap_environment(SandboxMode mode, const std::string& bootstrap_json,
                                           const std::optional<StoreHomes>& store) {
  std::vector<std::string> env;
  for (const char* name :
       {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "LANG", "LC_ALL", "LC_CTYPE",
        "TERM", "COLORTERM", "NO_COLOR", "KEPLUX_SESSION", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
        "NO_PROXY", "http_proxy", "https_proxy", "all_proxy", "no_proxy"}) {
    const std::string_view variable = name;
    // With a store, the two XDG store variables are set to the granted folders even if the host
    // leaves them unset; every other name passes only when it is set.
    if (store && variable == "XDG_DATA_HOME") {
      env.push_back("XDG_DATA_HOME=" + store->data);
    } else if (store && variable == "XDG_STATE_HOME") {
      env.push_back("XDG_STATE_HOME=" + store->state);
    } else if (const char* value = std::getenv(name)) {
      env.push_back(std::string(name) + "=" + value);
    }
  }
  // PATH and TMPDIR are not in the pass-through list, so the host's values never reach the run;
  // these fixed values replace them.
  env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  env.push_back("TMPDIR=/tmp");
  env.push_back("KEPLUX_SANDBOX=" + std::string(sandbox_mode_text(mode)));
  env.push_back("KEPLUX_INTERNAL_SANDBOX=" + bootstrap_json);
  return env;
}

}  // namespace keplux
