#include "publish_rules.h"

#include <gtest/gtest.h>

namespace keplux::devgw {
namespace {

TEST(PublishRules, CheckPublishPath) {
  struct Case {
    const char* path;
    const char* message;  // null: accepted
  };
  const Case cases[] = {
      {"index.html", nullptr},
      {"assets/app.js", nullptr},
      {"a/.well-known/x.txt", nullptr},
      {"/index.html", "Unsafe file path"},
      {"", "Unsafe file path"},
      {"a\\b", "Unsafe file path"},
      {"a\x01" "b", "Unsafe file path"},
      {"a\xc2\x85" "b", "Unsafe file path"},  // U+0085, a C1 control
      {"a//b", "That path is private or unsafe to publish"},
      {"a/./b", "That path is private or unsafe to publish"},
      {"a/../b", "That path is private or unsafe to publish"},
      {".env", "That path is private or unsafe to publish"},
      {"x/.git/config", "That path is private or unsafe to publish"},
      {"keys/server.pem", "That path is private or unsafe to publish"},
      {"tls/site.KEY", "That path is private or unsafe to publish"},
      {"Credentials.JSON", "That path is private or unsafe to publish"},
      {"ID_RSA", "That path is private or unsafe to publish"},
      {"keplux-app.json", "That path is private or unsafe to publish"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> r = check_publish_path(c.path);
    if (c.message) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.message);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

TEST(PublishRules, RecognisesCredentialShapes) {
  std::string key = "kpx01.abcdefghijkl." + std::string(43, 'A');
  struct Case {
    std::string text;
    bool credential;
  };
  const Case cases[] = {
      {key, true},
      {"prefix" + key + "suffix", true},
      {key.substr(0, 61), false},
      {"kpx01.abcdefghijk1." + std::string(43, 'A'), false},  // '1' isn't base32
      {"kpx01.abcdefghijkl-" + std::string(43, 'A'), false},
      {"kpx01.abcdefghijkl." + std::string(42, 'A') + "=", false},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", true},
      {"-----BEGIN RSA PRIVATE KEY-----", true},
      {"-----BEGIN PUBLIC KEY-----", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(looks_like_credential(c.text), c.credential);
  }
}

TEST(PublishRules, ScannerFindsACredentialAcrossBlocks) {
  std::string text = std::string(16380, 'x') + "-----BEGIN PRIVATE KEY-----";
  CredentialScanner scanner;
  EXPECT_FALSE(scanner.feed(std::string_view(text).substr(0, 16384)));
  EXPECT_TRUE(scanner.feed(std::string_view(text).substr(16384)));
}

}  // namespace
}  // namespace keplux::devgw
