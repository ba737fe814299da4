#include "bundle_check.h"

#include <gtest/gtest.h>

#include "platform/sha256.h"
#include "support/files.h"
#include "support/temp_tree.h"
#include "support/zip_builder.h"

namespace keplux::devgw {
namespace {

using test::TempTree;
using test::ZipEntry;

TEST(BundleCheck, RefusesWhatTheCommandLineRefuses) {
  const std::string pem = "-----BEGIN PRIVATE KEY-----";
  struct Case {
    const char* label;
    std::vector<ZipEntry> entries;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no index", {{"site/index.html", "x"}}, "Put index.html at the root of the ZIP you publish"},
      {"index is a folder", {{"index.html/", ""}, {"a.txt", "x"}},
       "Put index.html at the root of the ZIP you publish"},
      {"duplicate", {{"index.html", "a"}, {"index.html", "b"}},
       "The ZIP contains duplicate, linked, encrypted, or unsupported entries"},
      {"folder and file of one name", {{"index.html", "a"}, {"a/", ""}, {"a", "x"}},
       "The ZIP contains duplicate, linked, encrypted, or unsupported entries"},
      {"symbolic link", {{"index.html", "a"}, {"link", "index.html", 8, 0120777}},
       "The ZIP contains duplicate, linked, encrypted, or unsupported entries"},
      {"device node", {{"index.html", "a"}, {"dev", "", 0, 0020644}},
       "The ZIP contains duplicate, linked, encrypted, or unsupported entries"},
      {"encrypted", {{"index.html", "a", 8, 0100644, /*flags: encrypted*/ 1}},
       "The ZIP contains duplicate, linked, encrypted, or unsupported entries"},
      {"private name", {{"index.html", "a"}, {".env", "A=1"}},
       "That path is private or unsafe to publish"},
      {"git folder", {{"index.html", "a"}, {".git/config", "x"}},
       "That path is private or unsafe to publish"},
      {"dot segment", {{"index.html", "a"}, {"a/../b", "x"}},
       "That path is private or unsafe to publish"},
      {"absolute", {{"/index.html", "a"}}, "Unsafe file path"},
      {"not UTF-8", {{"index.html", "a"}, {"caf\xe9.txt", "x"}}, "Archive names must be UTF-8"},
      {"private key", {{"index.html", "a"}, {"notes.txt", "xx" + pem + "xx"}},
       "A publication file appears to contain a private credential; nothing was uploaded"},
      {"key across blocks", {{"index.html", std::string(16370, ' ') + pem}},
       "A publication file appears to contain a private credential; nothing was uploaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempTree dir;
    test::write_file(dir.root() / "b.zip", test::build_zip(c.entries));
    Result<BundleFacts> r = check_bundle((dir.root() / "b.zip").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(BundleCheck, RefusesNonArchivesAndEmptyFiles) {
  TempTree dir;
  struct Case {
    const char* content;
    const char* message;
  };
  const Case cases[] = {{"", "The bundle exceeds the CLI's 512 MiB archive limit"},
                        {"not a zip at all", "That file isn't a supported ZIP archive"}};
  for (const Case& c : cases) {
    test::write_file(dir.root() / "x.zip", c.content);
    Result<BundleFacts> r = check_bundle((dir.root() / "x.zip").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(BundleCheck, DescribesAGoodBundle) {
  TempTree dir;
  std::filesystem::path zip = dir.root() / "b.zip";
  test::write_file(zip, test::build_zip({{"index.html", "<h1>hi</h1>"},
                                         {"assets/", "", 0, 040755},
                                         {"assets/app.js", "1", 0},
                                         {"a/.well-known/x.txt", "x", 8, 0},
                                         {"readme.txt", "plain"}}));
  Result<BundleFacts> r = check_bundle(zip.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->files, 4u);
  EXPECT_EQ(r->index_sha256, sha256_hex("<h1>hi</h1>"));
  EXPECT_EQ(r->sha256, sha256_hex(test::read_file(zip)));
  EXPECT_EQ(r->size, std::filesystem::file_size(zip));
}

TEST(BundleCheck, RefusesADamagedEntry) {
  TempTree dir;
  std::filesystem::path zip = dir.root() / "b.zip";
  test::write_file(zip, test::build_zip({{"index.html", std::string(5000, 'a'), 0}}));
  std::string bytes = test::read_file(zip);
  size_t at = bytes.find("aaaa");
  bytes[at + 100] = 'b';  // the stored content no longer matches its CRC
  test::write_file(zip, bytes);
  Result<BundleFacts> r = check_bundle(zip.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Couldn't read a publication file");
}

}  // namespace
}  // namespace keplux::devgw
