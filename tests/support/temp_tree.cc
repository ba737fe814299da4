#include "support/temp_tree.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store/storage_paths.h"
#include "support/files.h"

namespace keplux::test {

TempTree::TempTree(bool in_memory) {
  std::filesystem::path base = std::filesystem::temp_directory_path();
  std::error_code ec;
  if (in_memory && std::filesystem::is_directory("/dev/shm", ec)) base = "/dev/shm";
  std::string pattern = (base / "kx-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    // Nothing a test does afterwards would mean anything without its folder.
    ADD_FAILURE() << "mkdtemp failed in " << base;
    std::abort();
  }
  root_ = pattern;
}

TempTree::~TempTree() {
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

StoragePaths TempTree::paths() const {
  auto data = prepare_private_dir(root_ / "data");
  auto sessions = prepare_private_dir(root_ / "state" / "sessions");
  if (!data || !sessions) {
    ADD_FAILURE() << "couldn't prepare the storage directories";
    return {};
  }
  return StoragePaths{data->path(), sessions->path(), *data, *sessions};
}

PrivateDir TempTree::dir() const {
  auto dir = prepare_private_dir(root_);
  if (!dir) ADD_FAILURE() << dir.error();
  return dir ? *dir : PrivateDir();
}

SiteTree::SiteTree() { std::filesystem::create_directories(site()); }

void SiteTree::file(const std::string& relative, const std::string& bytes) const {
  auto path = site() / relative;
  std::filesystem::create_directories(path.parent_path());
  write_file(path, bytes, 0644);
}

void SiteTree::dir(const std::string& relative) const {
  std::filesystem::create_directories(site() / relative);
}

void SiteTree::link(const std::string& relative, const std::string& target) const {
  ASSERT_EQ(::symlink(target.c_str(), (site() / relative).c_str()), 0) << relative;
}

void SiteTree::fifo(const std::string& relative) const {
  ASSERT_EQ(::mkfifo((site() / relative).c_str(), 0644), 0) << relative;
}

}  // namespace keplux::test
