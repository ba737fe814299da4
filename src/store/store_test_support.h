// Helpers for the store's unit tests: a private temporary tree, whole-file reads and writes,
// and a snapshot of a path that shows whether anything about it changed.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/storage_paths.h"

namespace keplux::test {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempTree {
 public:
  // `in_memory` puts the tree on tmpfs when there is one: for tests about locking and atomic
  // replacement under load, whose subject is not the speed of the disk's flushes.
  explicit TempTree(bool in_memory = false) {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    std::error_code ec;
    if (in_memory && std::filesystem::is_directory("/dev/shm", ec)) base = "/dev/shm";
    std::string pattern = (base / "kx-store-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = pattern;
  }
  ~TempTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Data and sessions directories, created with mode 0700 and held open like storage_paths()
  // does.
  StoragePaths paths() const {
    auto data = prepare_private_dir(root_ / "data");
    auto sessions = prepare_private_dir(root_ / "state" / "sessions");
    if (!data || !sessions) ADD_FAILURE() << "couldn't prepare the storage directories";
    if (!data || !sessions) return {};
    return StoragePaths{data->path(), sessions->path(), *data, *sessions};
  }

  // The tree's root itself, open as a private directory.
  PrivateDir dir() const {
    auto dir = prepare_private_dir(root_);
    if (!dir) ADD_FAILURE() << dir.error();
    return dir ? *dir : PrivateDir();
  }

 private:
  std::filesystem::path root_;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes,
                       mode_t mode = 0600) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::fchmod(fd, mode);
  ::close(fd);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline mode_t file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names in a directory, sorted.
inline std::vector<std::string> list_dir(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Everything observable about a path: its own metadata, a link's target and a file's bytes.
inline std::string snapshot(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  std::ostringstream out;
  out << "mode=" << std::oct << st.st_mode << std::dec << " uid=" << st.st_uid
      << " links=" << st.st_nlink << " ino=" << st.st_ino << " size=" << st.st_size
      << " mtime=" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    out << " target=" << std::filesystem::read_symlink(path, ec).string();
  } else if (S_ISREG(st.st_mode)) {
    out << " bytes=" << std::hash<std::string>{}(read_file(path));
  }
  return out.str();
}

// Sets or clears one environment variable for a scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace keplux::test
