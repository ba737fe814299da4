#include "app/lifetime_text.h"

#include <algorithm>

namespace keplux {

bool valid_lifetime_text(std::string_view text) {
  std::size_t digits = 0;
  if (text.ends_with("mo")) {  // before "h"/"d", so "3mo" is months
    digits = text.size() - 2;
  } else if (text.ends_with('h') || text.ends_with('d')) {
    digits = text.size() - 1;
  } else {
    return false;
  }
  if (digits < 1 || digits > 8 || text[0] == '0') return false;
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(digits),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace keplux
