// A private directory held open: files under it are reached relative to the handle alone.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/unique_fd.h"

namespace keplux {

// A directory of private storage, opened and checked once. Every file under it is opened,
// created, renamed and removed relative to this handle, so renaming the directory or putting a
// link in its place afterwards cannot redirect any of them. Copies share one descriptor.
class PrivateDir {
 public:
  PrivateDir() = default;
  PrivateDir(std::filesystem::path path, UniqueFd fd)
      : path_(std::move(path)), fd_(std::make_shared<const UniqueFd>(std::move(fd))) {}

  // The name the directory had when it was opened: for messages and for other programs, never
  // for reaching files.
  const std::filesystem::path& path() const { return path_; }
  // The descriptor; -1 (on which every *at call fails) when nothing was opened.
  int fd() const { return fd_ ? fd_->get() : -1; }
  // How a file in it is shown to the user.
  std::filesystem::path shown(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
  std::shared_ptr<const UniqueFd> fd_;
};

}  // namespace keplux
