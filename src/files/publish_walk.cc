#include "files/publish_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string_view>

#include "files/publish_path.h"
#include "platform/utf8.h"

namespace keplux {

namespace {

// Folders of tools and build systems that are never part of a site; skipped without a word so
// that publishing a project's build folder does not trip over them.
constexpr std::array<std::string_view, 6> kSkipped = {".ai",    ".git",   ".keplux",
                                                      ".DS_Store", "target", "node_modules"};

bool is_skipped(std::string_view name) {
  return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The entry names of an open directory (without "." and ".."), sorted in byte order. Takes
// ownership of `fd`.
Result<std::vector<std::string>> read_names(int fd) {
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return fail("Couldn't list the selected folder");
  }
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail("Couldn't list files");
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (names.size() == kMaxDirectoryEntries) return fail("The folder has too many directory entries");
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class Walk {
 public:
  std::vector<std::string> files;

  // REQUIRES: `dir_fd` is an open directory; it stays owned by the caller.
  Result<void> visit(int dir_fd, const std::string& prefix, size_t depth) {
    if (depth > kMaxPublishDepth || files.size() > kMaxPublishFiles) {
      return fail("The folder has too many files or nested directories");
    }
    int listing = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return fail("Couldn't list the selected folder");
    // A duplicate shares the read position; start from the first entry whatever came before.
    ::lseek(listing, 0, SEEK_SET);
    auto names = read_names(listing);
    if (!names) return fail(names.error());

    for (const std::string& name : *names) {
      if (!is_valid_utf8(name)) return fail("Filenames must be UTF-8");
      if (is_skipped(name)) continue;
      if (is_private_name(name)) {
        return fail("That folder includes private-looking files. Choose a public/build folder instead");
      }
      std::string relative = prefix.empty() ? name : prefix + "/" + name;
      if (auto checked = check_publish_path(relative); !checked) return fail(checked.error());

      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail("Couldn't inspect a file");
      }
      if (S_ISDIR(st.st_mode)) {
        UniqueFd child(::openat(dir_fd, name.c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) return fail("Couldn't list the selected folder");
        if (auto done = visit(child.get(), relative, depth + 1); !done) return done;
      } else if (S_ISREG(st.st_mode)) {
        if (files.size() >= kMaxPublishFiles) return fail("The folder has too many files");
        files.push_back(std::move(relative));
      } else if (S_ISLNK(st.st_mode)) {
        return fail("Remove symbolic links from the folder before publishing");
      } else {
        return fail("The folder contains a special file, not a regular file");
      }
    }
    return {};
  }
};

}  // namespace

Result<std::vector<std::string>> list_publish_files(const FolderHandle& folder) {
  Walk walk;
  if (auto done = walk.visit(folder.dir.get(), "", 0); !done) return fail(done.error());
  return std::move(walk.files);
}

}  // namespace keplux
