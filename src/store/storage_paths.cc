#include "store/storage_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace keplux {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::string unprepared(const std::filesystem::path& dir) {
  return "Couldn't prepare private storage at " + dir.string();
}

std::string refused(const std::filesystem::path& dir) {
  return "Storage must be a directory owned by you, not a symbolic link: " + dir.string();
}

// Creates `name` in `parent` (or finds it there) and opens it without following a link. The
// result is a directory of the effective user with mode exactly 0700: a mode we created went
// through the umask (0277 would leave 0500, and nothing could be created inside), and a loose
// mode set later is put back. Failures are reported for `shown`.
Result<UniqueFd> open_private_child(int parent, const std::string& name,
                                    const std::filesystem::path& shown) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(unprepared(shown));
  }
  UniqueFd fd(::openat(parent, name.c_str(), kDirectoryFlags | O_NOFOLLOW));
  if (!fd) {
    struct stat st {};
    bool link = ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode);
    return fail(link ? refused(shown) : unprepared(shown));
  }
  // Judge the directory we hold, never the name: a swap after the open changes nothing.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("Couldn't inspect storage directory");
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail(refused(shown));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return fail("Couldn't set private directory permissions");
  }
  return fd;
}

// The parent of `dir`, open: the nearest ancestor that exists, reached by name (a home may well
// be reached through links), then every missing directory below it created and opened relative
// to the one above. `last` receives the final name.
Result<UniqueFd> open_parent(const std::filesystem::path& dir, std::string& last) {
  std::vector<std::string> names;
  for (const auto& part : dir.relative_path()) {
    if (!part.empty()) names.push_back(part.string());
  }
  if (names.empty()) return fail(unprepared(dir));
  last = names.back();
  names.pop_back();

  std::filesystem::path base = dir.root_path().empty() ? "." : dir.root_path();
  std::size_t existing = names.size();
  UniqueFd fd;
  for (;;) {
    std::filesystem::path ancestor = base;
    for (std::size_t i = 0; i < existing; ++i) ancestor /= names[i];
    // O_PATH: only used to reach further names, so search permission is enough, as for mkdir.
    fd.reset(::open(ancestor.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd) break;
    if (errno != ENOENT || existing == 0) return fail(unprepared(dir));
    --existing;
  }
  for (std::size_t i = existing; i < names.size(); ++i) {
    if (names[i] == "." || names[i] == "..") {
      // Only a step through the tree, as mkdir -p takes it: no directory is made here, and the
      // one reached (after "..", a folder above the new ones, such as a home) is not ours to
      // check or to tighten.
      fd.reset(::openat(fd.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!fd) return fail(unprepared(dir));
      continue;
    }
    auto child = open_private_child(fd.get(), names[i], dir);
    if (!child) return fail(child.error());
    fd = std::move(*child);
  }
  return fd;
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

Result<PrivateDir> prepare_private_dir(const std::filesystem::path& dir) {
  std::string name;
  auto parent = open_parent(dir, name);
  if (!parent) return fail(parent.error());
  auto fd = open_private_child(parent->get(), name, dir);
  if (!fd) return fail(fd.error());
  return PrivateDir(dir, std::move(*fd));
}

Result<PrivateDir> prepare_private_subdir(const PrivateDir& parent, std::string_view name) {
  std::filesystem::path dir = parent.shown(name);
  auto fd = open_private_child(parent.fd(), std::string(name), dir);
  if (!fd) return fail(fd.error());
  return PrivateDir(dir, std::move(*fd));
}

Result<StoragePaths> storage_paths() {
  auto data = resolve_storage_root("XDG_DATA_HOME", std::getenv("XDG_DATA_HOME"),
                                   std::getenv("HOME"), ".local/share");
  if (!data) return fail(data.error());
  auto state = resolve_storage_root("XDG_STATE_HOME", std::getenv("XDG_STATE_HOME"),
                                    std::getenv("HOME"), ".local/state");
  if (!state) return fail(state.error());

  auto data_dir = prepare_private_dir(*data);
  if (!data_dir) return fail(data_dir.error());
  auto state_dir = prepare_private_dir(*state);
  if (!state_dir) return fail(state_dir.error());
  auto sessions = prepare_private_subdir(*state_dir, "sessions");
  if (!sessions) return fail(sessions.error());
  return StoragePaths{data_dir->path(), sessions->path(), std::move(*data_dir),
                      std::move(*sessions)};
}

}  // namespace keplux
