// Scratch folders for tests: a fresh private directory removed with everything in it, and a
// site folder whose files, folders, links and FIFOs are made in one line each.
#pragma once

#include <filesystem>
#include <string>

namespace keplux {
// Complete wherever paths() and dir() are called: in the tests of the storage layer and above.
struct StoragePaths;
class PrivateDir;
}  // namespace keplux

namespace keplux::test {

// A fresh directory under the system's temporary directory (mode 0700), removed with everything
// in it when the object goes away.
class TempTree {
 public:
  // `in_memory` puts the tree on tmpfs when there is one: for tests about locking and atomic
  // replacement under load, whose subject is not the speed of the disk's flushes.
  explicit TempTree(bool in_memory = false);
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::string str() const { return root_.string(); }

  // Data and sessions directories under the tree, created with mode 0700 and held open as
  // storage_paths() makes them.
  StoragePaths paths() const;
  // The tree's root itself, open as a private directory.
  PrivateDir dir() const;

 private:
  std::filesystem::path root_;
};

// A TempTree with a site/ folder for the file-access tests.
class SiteTree : public TempTree {
 public:
  SiteTree();
  std::filesystem::path site() const { return root() / "site"; }

  // Writes `bytes` to site/RELATIVE (mode 0644), creating the folders on the way.
  void file(const std::string& relative, const std::string& bytes = "x") const;
  void dir(const std::string& relative) const;
  void link(const std::string& relative, const std::string& target) const;
  void fifo(const std::string& relative) const;
};

}  // namespace keplux::test
