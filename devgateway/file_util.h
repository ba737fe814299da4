// File-system helpers for the data directory: private directories, descriptors that close
// themselves, temporary files that vanish unless kept, and durable renames.
#pragma once

#include <string>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace keplux::devgw {

// A new file, created exclusively with mode 0600, removed on destruction unless kept.
class TempFile {
 public:
  static Result<TempFile> create(const std::string& dir, const std::string& prefix);
  TempFile(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  TempFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
  bool keep_ = false;
};

// Creates the directory with mode 0700 when missing; refuses a symbolic link or a non-directory.
Result<void> ensure_private_dir(const std::string& path);

Result<void> fsync_dir(const std::string& path);

// Writes all bytes at `offset`.
bool write_all_at(int fd, const char* data, size_t size, uint64_t offset);

// Removes a directory tree without following symbolic links (for the temporary data directory).
void remove_tree(const std::string& path);

}  // namespace keplux::devgw
