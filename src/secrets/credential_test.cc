#include "secrets/credential.h"
#include "secrets/credential_internal.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace keplux {
namespace {

// A well-formed management key: prefix, 12 base32 bytes, a dot, 43 base64url bytes.
const std::string kMiddle = "abcxyz234567";
const std::string kTail = "ABCXYZabcxyz0123456789-_ABCDEFGHIJKLMNOPQRS";
const std::string kKey = "kpx01." + kMiddle + "." + kTail;

// The public scan and the byte-at-a-time fallback must agree on every case.
struct Scanner {
  const char* name;
  bool (*scan)(std::string_view);
};
const Scanner kScanners[] = {
    {"looks_like_credential", looks_like_credential},
    {"portable", detail::looks_like_credential_portable},
};

std::string with_byte(std::string text, std::size_t at, char byte) {
  text[at] = byte;
  return text;
}

TEST(CredentialTest, FixtureKeyHasTheKeyShape) {
  ASSERT_EQ(kMiddle.size(), 12u);
  ASSERT_EQ(kTail.size(), 43u);
  ASSERT_EQ(kKey.size(), kManagementKeyLength);
}

TEST(CredentialTest, SecretNames) {
  struct Case {
    std::string name;
    bool secret;
  };
  const std::vector<Case> cases = {
      // One per word, in several spellings.
      {"secret", true},
      {"client_secret", true},
      {"PASSWORD", true},
      {"pass-word", true},
      {"max_tokens", true},
      {"X-Csrf-Token", true},
      {"credentials", true},
      {"private.key", true},
      {"privateKey", true},
      {"management_key", true},
      {"Admin Key", true},
      {"x-api-key", true},
      {"apiKey", true},
      {"Authorization", true},
      {"Proxy-Authorization", true},
      {"Set-Cookie", true},
      {"bearer", true},
      {"recovery-code", true},
      // Non-ASCII and punctuation are dropped before the words are looked for.
      {"pass\xc3\xa9word", true},
      {"to\xffken", true},
      {"s.e.c.r.e.t", true},
      // Names that only resemble the words.
      {"www-authenticate", false},
      {"content-type", false},
      {"passwd", false},
      {"tok3n", false},
      {"api", false},
      {"key", false},
      {"cookies-policy-url", true},
      {"", false},
      {"\xc3\xa9\xc3\xa9", false},
      // Longer than the stack buffer.
      {std::string(300, '-') + "Token", true},
      {std::string(300, 'a'), false},
      {std::string(300, 'a') + "-_secre" + std::string(300, '.') + "t", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_secret_name(c.name), c.secret) << "name: " << c.name;
  }
}

TEST(CredentialTest, ManagementKeyShape) {
  const std::string decoys = [] {
    std::string s;
    for (int i = 0; i < 500; ++i) s += "kpx01.kpx01" + kMiddle + ".short kpx01." + kMiddle + ".";
    return s;
  }();
  struct Case {
    std::string label;
    std::string text;
    bool match;
  };
  const std::vector<Case> cases = {
      {"exact key", kKey, true},
      {"key at start", kKey + " and more", true},
      {"key at end", "token: " + kKey, true},
      {"embedded without separators", "abc" + kKey + "xyz", true},
      {"followed by more tail bytes", kKey + "ABCdef-_", true},
      {"preceded by tail bytes", "AAAA" + kKey, true},
      {"behind bytes that are not UTF-8", std::string("\xff\x00\xfe", 3) + kKey, true},
      {"one byte short", kKey.substr(0, 61), false},
      {"one byte short, then junk", kKey.substr(0, 61) + "!", false},
      {"upper-case prefix", with_byte(kKey, 0, 'K'), false},
      {"other prefix digit", with_byte(kKey, 4, '2'), false},
      {"prefix without dot", with_byte(kKey, 5, '_'), false},
      {"upper case in middle", with_byte(kKey, 6, 'A'), false},
      {"digit 1 in middle", with_byte(kKey, 10, '1'), false},
      {"digit 8 in middle", with_byte(kKey, 17, '8'), false},
      {"digit 0 in middle", with_byte(kKey, 12, '0'), false},
      {"underscore in middle", with_byte(kKey, 7, '_'), false},
      {"no dot at 18", with_byte(kKey, 18, 'a'), false},
      {"dash at 18", with_byte(kKey, 18, '-'), false},
      {"plus in tail", with_byte(kKey, 19, '+'), false},
      {"slash in tail", with_byte(kKey, 40, '/'), false},
      {"padding as last byte", with_byte(kKey, 61, '='), false},
      {"dot as last byte", with_byte(kKey, 61, '.'), false},
      {"non-ASCII in tail", with_byte(kKey, 50, '\xc3'), false},
      {"NUL in tail", with_byte(kKey, 30, '\0'), false},
      {"empty text", "", false},
      {"prefix only", "kpx01.", false},
      {"many decoys", decoys, false},
      {"many decoys, then a key", decoys + kKey, true},
      {"a key right after a decoy prefix", "kpx01." + kKey, true},
      {"decoy prefix inside the middle", "kpx01.abckpx01." + kMiddle.substr(0, 9) + "." + kTail, false},
      {"whole key inside a decoy middle", "kpx01.abc" + kKey, true},
  };
  for (const Scanner& scanner : kScanners) {
    for (const Case& c : cases) {
      EXPECT_EQ(scanner.scan(c.text), c.match) << scanner.name << ": " << c.label;
    }
  }
}

TEST(CredentialTest, PrivateKeyBeginLines) {
  struct Case {
    std::string text;
    bool match;
  };
  const std::vector<Case> cases = {
      {"-----BEGIN PRIVATE KEY-----", true},
      {"-----BEGIN RSA PRIVATE KEY-----", true},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n", true},
      {"key:\n-----BEGIN PRIVATE KEY-----\nMIIE", true},
      {"------BEGIN PRIVATE KEY-----", true},  // a sixth dash in front still contains the line
      {std::string(1000, '-') + "BEGIN PRIVATE KEY-----", true},
      {"-----BEGIN EC PRIVATE KEY-----", false},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----", false},
      {"-----BEGIN PUBLIC KEY-----", false},
      {"-----BEGIN CERTIFICATE-----", false},
      {"-----begin private key-----", false},
      {"----BEGIN PRIVATE KEY-----", false},
      {"-----BEGIN PRIVATE KEY----", false},
      {"-----BEGIN  PRIVATE KEY-----", false},
      {"-----BEGIN PRIVATE KEY", false},
      {"-----BEGIN ", false},
      {std::string(5000, '-'), false},
  };
  for (const Scanner& scanner : kScanners) {
    for (const Case& c : cases) {
      EXPECT_EQ(scanner.scan(c.text), c.match) << scanner.name << ": " << c.text.substr(0, 60);
    }
  }
}

// The scanner works on blocks; move each pattern across every offset near a block edge and
// cut it short at the end of the buffer.
TEST(CredentialTest, EveryOffsetAndBufferEnd) {
  const std::vector<std::string> patterns = {kKey, "-----BEGIN RSA PRIVATE KEY-----"};
  for (const Scanner& scanner : kScanners) {
    for (const std::string& pattern : patterns) {
      for (std::size_t before = 0; before <= 40; ++before) {
        const std::string pad_before(before, 'x');
        for (std::size_t after = 0; after <= 20; ++after) {
          EXPECT_TRUE(scanner.scan(pad_before + pattern + std::string(after, 'y')))
              << scanner.name << ": " << before << "+" << after;
        }
        EXPECT_FALSE(scanner.scan(pad_before + pattern.substr(0, pattern.size() - 1)))
            << scanner.name << ": " << before;
      }
    }
  }
}

// Straightforward statement of the rule, offset by offset, to compare the scanner against.
bool reference_scan(const std::string& text) {
  for (std::string_view label : {"PRIVATE KEY", "RSA PRIVATE KEY", "OPENSSH PRIVATE KEY"}) {
    if (text.find("-----BEGIN " + std::string(label) + "-----") != std::string::npos) return true;
  }
  auto middle = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); };
  auto tail = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
  };
  for (std::size_t i = 0; i + 62 <= text.size(); ++i) {
    if (text.compare(i, 6, "kpx01.") != 0 || text[i + 18] != '.') continue;
    bool ok = true;
    for (std::size_t j = 6; j < 18 && ok; ++j) ok = middle(text[i + j]);
    for (std::size_t j = 19; j < 62 && ok; ++j) ok = tail(text[i + j]);
    if (ok) return true;
  }
  return false;
}

TEST(CredentialTest, AgreesWithReferenceOnNearMisses) {
  // Texts built from fragments that nearly form a credential, so that most of them hold
  // anchors and fail late; a fixed seed keeps the run reproducible.
  const std::vector<std::string> fragments = {
      "kpx01.", kMiddle, ".", kTail.substr(0, 20), kTail.substr(20), "A", "1", "-----BEGIN ",
      "RSA ", "PRIVATE KEY-----", "B", "k", " ", "\xff"};
  std::mt19937 rng(12345);
  int matches = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int pieces = 1 + static_cast<int>(rng() % 12);
    for (int p = 0; p < pieces; ++p) text += fragments[rng() % fragments.size()];
    const bool expected = reference_scan(text);
    matches += expected;
    ASSERT_EQ(looks_like_credential(text), expected) << text;
    ASSERT_EQ(detail::looks_like_credential_portable(text), expected) << text;
  }
  // Both outcomes must be well represented for the comparison to mean anything.
  EXPECT_GT(matches, 200);
  EXPECT_LT(matches, 19800);
}

TEST(CredentialTest, ContainsOwnKey) {
  const std::string own = "own-key-not-shaped-9f8e7d";
  struct Case {
    std::string label;
    std::string text;
    std::string own_key;
    bool match;
  };
  const std::vector<Case> cases = {
      {"own key alone", own, own, true},
      {"own key inside text", "note: " + own + " (keep)", own, true},
      {"own key at end", "x" + own, own, true},
      {"own key missing its last byte", own.substr(0, own.size() - 1), own, false},
      {"text shorter than key", "own", own, false},
      {"unrelated text", "hello world", own, false},
      {"empty text", "", own, false},
      {"shaped key under another own key", kKey, own, true},
      {"private key line under another own key", "-----BEGIN PRIVATE KEY-----", own, true},
      {"empty own key counts as contained", "hello", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(contains_credential(c.text, c.own_key), c.match) << c.label;
  }
}

}  // namespace
}  // namespace keplux
