// Small helpers shared by the fuzz targets.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace keplux::fuzz {

// An invariant the target states; a violation is a finding, reported as a crash.
inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
  }
}
#define KX_REQUIRE(condition) ::keplux::fuzz::require((condition), #condition)

// The input cut at NUL bytes; there is always at least one part.
inline std::vector<std::string_view> nul_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    auto nul = text.find('\0');
    parts.push_back(text.substr(0, nul));
    if (nul == std::string_view::npos) return parts;
    text.remove_prefix(nul + 1);
  }
}

// The part at `index`, or an empty text when the input has fewer parts.
inline std::string_view part(const std::vector<std::string_view>& parts, std::size_t index) {
  return index < parts.size() ? parts[index] : std::string_view();
}

// A private scratch folder for the whole run, made once and removed when the process ends.
class ScratchDir {
 public:
  ScratchDir() {
    // Memory-backed when possible: the code under test syncs what it writes, and a disk sync
    // per input would make the run crawl.
    const char* tmp = std::getenv("TMPDIR");
    std::string root = tmp && *tmp ? tmp : ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = root + "/keplux-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline const ScratchDir& scratch() {
  static ScratchDir dir;
  return dir;
}

}  // namespace keplux::fuzz
