#include "sandbox/grants.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

namespace keplux {
namespace {

// Whether `path` equals `base` or lies below it, by whole components.
bool within(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto [base_end, path_at] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  return base_end == base.end();
}

}  // namespace

std::optional<std::string> canonical_path(std::string_view path) {
  std::string text(path);
  std::unique_ptr<char, decltype(&free)> resolved(realpath(text.c_str(), nullptr), &free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool is_broad_or_private(std::string_view path_text, std::string_view home_text) {
  const std::filesystem::path path(path_text);
  const std::filesystem::path home(home_text);
  // HOME itself, and every folder that holds it: exposing /srv/users would expose HOME and its
  // credential folders just the same, wherever the home folders of this system live.
  if (within(home, path)) return true;
  // Shared dot-folders: other programs' data lives right beside ours there.
  for (const char* shared : {".config", ".local", ".local/share", ".local/state", ".cache"}) {
    if (path == home / shared) return true;
  }
  // Credential folders: nothing inside them is ever exposed.
  for (const char* secret : {".ssh", ".gnupg", ".aws", ".azure"}) {
    if (within(path, home / secret)) return true;
  }
  for (const char* system : {"/", "/home", "/root", "/tmp", "/var", "/etc", "/usr", "/run", "/dev",
                             "/proc", "/sys"}) {
    if (path == std::filesystem::path(system)) return true;
  }
  return false;
}

Result<void> GrantList::add(std::string_view path, bool writable) {
  auto canonical = canonical_path(path);
  if (!canonical) return fail("Couldn't resolve an approved sandbox file/folder");
  if (is_broad_or_private(*canonical, home_)) return fail(std::string(kBroadGrantMessage));
  if (writable) {
    struct stat st {};
    if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return fail("Sandbox output grants must be directories");
    }
  }
  for (Grant& grant : grants_) {
    if (grant.path == *canonical) {
      grant.writable = grant.writable || writable;
      return {};
    }
  }
  grants_.push_back(Grant{std::move(*canonical), writable});
  return {};
}

std::vector<Grant> GrantList::sorted() const {
  std::vector<Grant> out = grants_;
  std::sort(out.begin(), out.end(), [](const Grant& a, const Grant& b) { return a.path < b.path; });
  return out;
}

}  // namespace keplux
