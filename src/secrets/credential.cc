// Credential recognition.
//
// looks_like_credential runs over every byte that publishing, Origin and `request` hand out, so
// it has to be close to memory speed. It looks for two kinds of anchor at once:
//
//   "kpx01."  the management-key prefix   -> then the fixed 62-byte key shape
//   "-----B"  the start of a PEM begin line -> then one of three private-key labels
//
// Both anchors are recognised by a pair of bytes five apart ('k' ... '.', '-' ... 'B'), so one
// pass compares a block of text and the same block shifted by five against the four bytes and
// only stops where a pair lines up. In ordinary text such pairs are rare; where they occur the
// candidate is confirmed: a PEM line by comparing bytes, a key by checking its 62 bytes with
// vector range tests (or a class table where vectors are missing).
//
// The scan stays linear even when the text is full of decoys: a candidate's check reads at most
// 62 bytes, and the prefix cannot overlap itself, so candidates are at least six bytes apart.
// Nothing is allocated.
#include "secrets/credential.h"
#include "secrets/credential_internal.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace keplux {
namespace {

// Secret words, tested against the name reduced to lower-case letters and digits.
constexpr std::array<std::string_view, 12> kSecretNameWords = {
    "secret",        "password", "token",  "credential", "privatekey", "managementkey",
    "adminkey",      "apikey",   "authorization", "cookie", "bearer", "recoverycode",
};

// PEM begin lines of private keys all start with these eleven bytes, followed by one of the
// labels "PRIVATE KEY-----", "RSA PRIVATE KEY-----" or "OPENSSH PRIVATE KEY-----".
constexpr std::string_view kPemBegin = "-----BEGIN ";
static_assert(kPemBegin.size() == 11);

// Layout of a management key after its prefix.
constexpr std::size_t kPrefixLength = 6;
constexpr std::size_t kMiddleStart = 6;
constexpr std::size_t kMiddleLength = 12;
constexpr std::size_t kDotOffset = 18;
constexpr std::size_t kTailStart = 19;
constexpr std::size_t kTailLength = 43;
static_assert(kManagementKeyPrefix.size() == kPrefixLength);
static_assert(kTailStart + kTailLength == kManagementKeyLength);

// The two anchors share their byte positions: first byte and the byte five further on.
constexpr std::size_t kAnchorGap = 5;
static_assert(kManagementKeyPrefix[kAnchorGap] == '.');
static_assert(kPemBegin[kAnchorGap] == 'B');

enum CharClass : std::uint8_t { kMiddle = 1, kTail = 2 };

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 'a'; c <= 'z'; ++c) classes[c] = kMiddle | kTail;
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] = kTail;
  for (int c = '0'; c <= '9'; ++c) classes[c] = kTail;
  for (int c = '2'; c <= '7'; ++c) classes[c] |= kMiddle;
  classes['-'] = kTail;
  classes['_'] = kTail;
  return classes;
}
constexpr std::array<std::uint8_t, 256> kClasses = make_classes();

bool all_in_class(const unsigned char* p, std::size_t length, std::uint8_t cls) {
  for (std::size_t i = 0; i < length; ++i) {
    if (!(kClasses[p[i]] & cls)) return false;
  }
  return true;
}

// The key shape checked byte by byte against the class table.
// REQUIRES: at least kManagementKeyLength bytes are readable at p.
bool key_shape_portable(const unsigned char* p) {
  return p[kDotOffset] == '.' &&
         std::memcmp(p, kManagementKeyPrefix.data(), kPrefixLength) == 0 &&
         all_in_class(p + kMiddleStart, kMiddleLength, kMiddle) &&
         all_in_class(p + kTailStart, kTailLength, kTail);
}

// Matches `rest` against one label with a compile-time length, so the comparison is inlined.
template <std::size_t N>
bool label_is(std::string_view rest, const char (&label)[N]) {
  return rest.size() >= N - 1 && std::memcmp(rest.data(), label, N - 1) == 0;
}

bool private_key_line_at(const unsigned char* p, std::size_t remaining) {
  std::string_view rest(reinterpret_cast<const char*>(p), remaining);
  if (rest.size() <= kPemBegin.size() ||
      std::memcmp(rest.data(), "-----BEGIN ", 11) != 0) {
    return false;
  }
  rest.remove_prefix(kPemBegin.size());
  // The labels differ in their first letter.
  switch (rest[0]) {
    case 'P': return label_is(rest, "PRIVATE KEY-----");
    case 'R': return label_is(rest, "RSA PRIVATE KEY-----");
    case 'O': return label_is(rest, "OPENSSH PRIVATE KEY-----");
    default: return false;
  }
}

using KeyShapeCheck = bool (*)(const unsigned char*);

// REQUIRES: p[0] and p[5] hold one of the anchor pairs; `remaining` bytes are readable at p.
template <KeyShapeCheck key_shape>
bool credential_at(const unsigned char* p, std::size_t remaining) {
  if (p[0] == 'k') return remaining >= kManagementKeyLength && key_shape(p);
  return private_key_line_at(p, remaining);
}

// Checks every offset from `start` that has at least kAnchorGap + 1 bytes, one at a time.
template <KeyShapeCheck key_shape>
bool scan_scalar(const unsigned char* data, std::size_t size, std::size_t start) {
  for (std::size_t i = start; i + kAnchorGap < size; ++i) {
    const unsigned char a = data[i];
    const unsigned char b = data[i + kAnchorGap];
    if (((a == 'k' && b == '.') || (a == '-' && b == 'B')) &&
        credential_at<key_shape>(data + i, size - i)) {
      return true;
    }
  }
  return false;
}

#if defined(__SSE2__)
// Lanes of `bytes` that lie in [lo, hi], as 0xFF; SSE2 has no unsigned compare, so the
// distance from `lo` is clamped with an unsigned minimum instead.
__m128i in_range(__m128i bytes, char lo, char hi) {
  const __m128i distance = _mm_sub_epi8(bytes, _mm_set1_epi8(lo));
  const __m128i width = _mm_set1_epi8(static_cast<char>(hi - lo));
  return _mm_cmpeq_epi8(_mm_min_epu8(distance, width), distance);
}

unsigned tail_mask(const unsigned char* p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Setting bit 5 folds 'A'-'Z' onto 'a'-'z' and nothing else onto them.
  const __m128i letter = in_range(_mm_or_si128(bytes, _mm_set1_epi8(0x20)), 'a', 'z');
  const __m128i digit = in_range(bytes, '0', '9');
  const __m128i dash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('-'));
  const __m128i underscore = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('_'));
  const __m128i ok = _mm_or_si128(_mm_or_si128(letter, digit), _mm_or_si128(dash, underscore));
  return static_cast<unsigned>(_mm_movemask_epi8(ok));
}

// The key shape checked sixteen bytes at a time: the middle in one load (12 of its lanes) and
// the 43-byte tail in three overlapping loads ending exactly on the key's last byte.
// REQUIRES: at least kManagementKeyLength bytes are readable at p.
bool key_shape_sse2(const unsigned char* p) {
  const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  constexpr std::string_view k = kManagementKeyPrefix;
  const __m128i prefix = _mm_setr_epi8(k[0], k[1], k[2], k[3], k[4], k[5], 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  const unsigned prefix_ok = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(head, prefix)));
  // Lanes 0-11 of this load are the middle, lane 12 the dot between middle and tail.
  const __m128i middle = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + kMiddleStart));
  const __m128i middle_ok = _mm_or_si128(in_range(middle, 'a', 'z'), in_range(middle, '2', '7'));
  const __m128i dot_ok = _mm_cmpeq_epi8(middle, _mm_set1_epi8('.'));
  constexpr unsigned kMiddleLanes = (1u << kMiddleLength) - 1;
  constexpr unsigned kDotLane = 1u << (kDotOffset - kMiddleStart);
  const unsigned middle_bits =
      (static_cast<unsigned>(_mm_movemask_epi8(middle_ok)) & kMiddleLanes) |
      (static_cast<unsigned>(_mm_movemask_epi8(dot_ok)) & kDotLane);
  constexpr std::size_t kLastLoad = kManagementKeyLength - 16;
  const unsigned tail_bits =
      tail_mask(p + kTailStart) & tail_mask(p + kTailStart + 16) & tail_mask(p + kLastLoad);
  // One branch for the whole shape: decoys fail at unpredictable places.
  return ((prefix_ok & 0x3Fu) == 0x3Fu) & (middle_bits == (kMiddleLanes | kDotLane)) &
         (tail_bits == 0xFFFFu);
}

// Sixteen offsets per step. Lane j of each load is the byte at i + j plus a fixed distance;
// a set bit of the mask marks an offset where three bytes of an anchor line up: 'k', '.' and
// the key's second dot at 18, or '-', 'B' and the space after "BEGIN". Checking the third byte
// here keeps decoy prefixes from reaching the slower per-candidate check.
constexpr std::size_t kPemSpaceOffset = 10;
static_assert(kPemBegin[kPemSpaceOffset] == ' ');
constexpr std::size_t kFilterReach = kDotOffset + 1;

bool scan_sse2(const unsigned char* data, std::size_t size) {
  auto load = [data](std::size_t at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
  };
  auto eq = [](__m128i bytes, char c) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)); };
  std::size_t i = 0;
  for (; i + 16 + kFilterReach <= size; i += 16) {
    const __m128i first = load(i);
    const __m128i fifth = load(i + kAnchorGap);
    const __m128i key = _mm_and_si128(_mm_and_si128(eq(first, 'k'), eq(fifth, '.')),
                                      eq(load(i + kDotOffset), '.'));
    const __m128i pem = _mm_and_si128(_mm_and_si128(eq(first, '-'), eq(fifth, 'B')),
                                      eq(load(i + kPemSpaceOffset), ' '));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(key, pem)));
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (credential_at<key_shape_sse2>(data + at, size - at)) return true;
      mask &= mask - 1;
    }
  }
  return scan_scalar<key_shape_sse2>(data, size, i);
}
#endif

}  // namespace

namespace detail {
bool looks_like_credential_portable(std::string_view text) {
  return scan_scalar<key_shape_portable>(reinterpret_cast<const unsigned char*>(text.data()),
                                         text.size(), 0);
}
}  // namespace detail

bool is_secret_name(std::string_view name) {
  // Names are short in practice; a longer one (a hostile JSON key) takes the heap once.
  char small[256];
  std::string large;
  char* out = small;
  if (name.size() > sizeof small) {
    large.resize(name.size());
    out = large.data();
  }
  std::size_t length = 0;
  for (unsigned char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out[length++] = static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out[length++] = static_cast<char>(c);
    }
  }
  const std::string_view normalised(out, length);
  for (std::string_view word : kSecretNameWords) {
    if (normalised.find(word) != std::string_view::npos) return true;
  }
  return false;
}

bool looks_like_credential(std::string_view text) {
#if defined(__SSE2__)
  return scan_sse2(reinterpret_cast<const unsigned char*>(text.data()), text.size());
#else
  return detail::looks_like_credential_portable(text);
#endif
}

bool contains_credential(std::string_view text, std::string_view own_key) {
  if (looks_like_credential(text)) return true;
  if (own_key.empty()) return true;
  if (text.size() < own_key.size()) return false;
  return memmem(text.data(), text.size(), own_key.data(), own_key.size()) != nullptr;
}

}  // namespace keplux
