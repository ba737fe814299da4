/*
 * Walks the candidates in order, resolving each with canonical_path and checking the resolved file
 * with stat, so a symlink is judged by its target.
 */
#include "sandbox/trusted_bwrap.h"

#include <sys/stat.h>

#include "sandbox/grants.h"

namespace keplux {

std::optional<std::string> find_trusted_program(std::span<const char* const> candidates) {
  for (const char* candidate : candidates) {
    auto canonical = canonical_path(candidate);
    // A candidate that cannot be resolved or stat'ed is skipped rather than treated as an error.
    if (!canonical) continue;
    struct stat st {};
    if (::stat(canonical->c_str(), &st) != 0) continue;
    bool trusted = S_ISREG(st.st_mode) && st.st_uid == 0 &&
                   (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                   (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    if (trusted) return canonical;
  }
  return std::nullopt;
}

}  // namespace keplux
