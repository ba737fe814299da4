// A scratch folder for the file-access tests: files, folders, links and FIFOs made in one line.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "store/store_test_support.h"

namespace keplux::test {

class SiteTree : public TempTree {
 public:
  std::filesystem::path site() const { return root() / "site"; }

  SiteTree() { std::filesystem::create_directories(site()); }

  // Writes `bytes` to site/RELATIVE, creating the folders on the way.
  void file(const std::string& relative, const std::string& bytes = "x") const {
    auto path = site() / relative;
    std::filesystem::create_directories(path.parent_path());
    write_file(path, bytes, 0644);
  }
  void dir(const std::string& relative) const {
    std::filesystem::create_directories(site() / relative);
  }
  void link(const std::string& relative, const std::string& target) const {
    ASSERT_EQ(::symlink(target.c_str(), (site() / relative).c_str()), 0);
  }
  void fifo(const std::string& relative) const {
    ASSERT_EQ(::mkfifo((site() / relative).c_str(), 0644), 0);
  }
};

}  // namespace keplux::test
