#include "files/publish_path.h"

#include <gtest/gtest.h>

namespace keplux {
namespace {

TEST(IsPrivateName, MatchesDotFilesKeysAndCredentialFilesInAnyCase) {
  for (std::string_view name :
       {".env", ".git", ".htpasswd", "server.pem", "TLS.KEY", "id_rsa", "ID_RSA", "id_ed25519",
        "app.json", "Token.txt", "bearer.txt", "identity.json", "Credentials.JSON",
        "keplux-app.json", "\xe2\x84\xaa" "ey.pem", "server.\xe2\x84\xaa" "ey"}) {
    EXPECT_TRUE(is_private_name(name)) << name;
  }
  for (std::string_view name : {".well-known", "index.html", "key.txt", "pem", "my-id_rsa.txt",
                                "credentials.json.txt", "app.js", ".well-known2x"}) {
    EXPECT_EQ(is_private_name(name), name == ".well-known2x") << name;
  }
}

TEST(CheckPublishPath, AcceptsPlainPublicPaths) {
  for (std::string_view path : {"index.html", "assets/app.js", "a/.well-known/x.txt",
                                "caf\xc3\xa9/men\xc3\xbc.html", "a b/c.css"}) {
    auto checked = check_publish_path(path);
    ASSERT_TRUE(checked) << path << ": " << checked.error();
    EXPECT_EQ(*checked, path);
  }
}

TEST(CheckPublishPath, RefusesUnsafeOrPrivatePathsWithTheRuleBroken) {
  const std::string unsafe = "Unsafe file path";
  const std::string priv = "That path is private or unsafe to publish";
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"", unsafe},
      {"/index.html", unsafe},
      {"a\\b", unsafe},
      {std::string("a\0b", 3), unsafe},
      {"a\tb", unsafe},
      {"a\x7f", unsafe},
      {"a\xc2\x85", unsafe},  // U+0085, a C1 control
      {"\xff.html", unsafe},  // not UTF-8
      {"a//b", priv},
      {"a/./b", priv},
      {"a/../b", priv},
      {"..", priv},
      {"a/", priv},
      {".env", priv},
      {"x/.git/config", priv},
      {"keys/server.pem", priv},
      {"Credentials.JSON", priv},
      {"ID_RSA", priv},
  };
  for (const auto& c : cases) {
    auto checked = check_publish_path(c.path);
    ASSERT_FALSE(checked) << c.path;
    EXPECT_EQ(checked.error(), c.message) << c.path;
  }
}

}  // namespace
}  // namespace keplux
