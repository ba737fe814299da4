#include "http/body_reader.h"

#include <algorithm>

namespace keplux {

bool BodyCollector::append(std::string_view piece) {
  // One byte past the limit is enough to know the body is too long; nothing more is kept.
  std::size_t room = max_bytes_ + 1 - std::min(bytes_.size(), max_bytes_ + 1);
  bytes_.append(piece.substr(0, std::min(room, piece.size())));
  return !over_limit();
}

}  // namespace keplux
