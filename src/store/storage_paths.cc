#include "store/storage_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/unique_fd.h"

namespace keplux {

namespace {

// mkdir with mode 0700 exactly: the creation mode passes through the umask (0277 would leave
// 0500, and nothing could then be created inside), so a directory we made is set explicitly.
bool make_private_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) return false;
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return fd && ::fchmod(fd.get(), 0700) == 0;
}

// mkdir -p with mode 0700 for every directory it creates. Existing parents are left alone.
bool make_directories(const std::filesystem::path& dir) {
  if (make_private_directory(dir)) return true;
  struct stat st {};
  if (errno == EEXIST) return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;
  std::filesystem::path parent = dir.parent_path();
  if (parent.empty() || parent == dir || !make_directories(parent)) return false;
  if (make_private_directory(dir)) return true;
  return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::filesystem::path> resolve_storage_root(std::string_view xdg_name,
                                                   const char* xdg_value, const char* home,
                                                   std::string_view suffix) {
  std::filesystem::path base;
  if (xdg_value != nullptr && *xdg_value != '\0') {
    base = xdg_value;
  } else if (home != nullptr && *home != '\0') {
    base = std::filesystem::path(home) / suffix;
  } else {
    return fail("Set HOME or the XDG storage paths before using app commands");
  }
  if (!base.is_absolute()) {
    return fail(std::string(xdg_name) + " and HOME must use absolute paths");
  }
  return base / "keplux";
}

Result<void> prepare_private_dir(const std::filesystem::path& dir) {
  if (!make_directories(dir)) return fail("Couldn't prepare private storage at " + dir.string());

  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail("Couldn't inspect storage directory");
  std::string refused =
      "Storage must be a directory owned by you, not a symbolic link: " + dir.string();
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail(refused);

  // Repair the mode through a descriptor of the very directory we inspected, so a swap of the
  // name for a link in between cannot redirect the change.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(refused);
  struct stat opened {};
  bool same = ::fstat(fd.get(), &opened) == 0 && opened.st_dev == st.st_dev &&
              opened.st_ino == st.st_ino && opened.st_uid == ::geteuid();
  bool repaired = same && ((opened.st_mode & 07777) == 0700 || ::fchmod(fd.get(), 0700) == 0);
  if (!same) return fail(refused);
  if (!repaired) return fail("Couldn't set private directory permissions");
  return {};
}

Result<StoragePaths> storage_paths() {
  auto data = resolve_storage_root("XDG_DATA_HOME", std::getenv("XDG_DATA_HOME"),
                                   std::getenv("HOME"), ".local/share");
  if (!data) return fail(data.error());
  auto state = resolve_storage_root("XDG_STATE_HOME", std::getenv("XDG_STATE_HOME"),
                                    std::getenv("HOME"), ".local/state");
  if (!state) return fail(state.error());

  StoragePaths paths{*data, *state / "sessions"};
  for (const auto* dir : {&paths.data_dir, &*state, &paths.sessions_dir}) {
    if (auto ok = prepare_private_dir(*dir); !ok) return fail(ok.error());
  }
  return paths;
}

}  // namespace keplux
