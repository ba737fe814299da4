#include "bundle_check.h"

#include <gtest/gtest.h>

#include "platform/sha256.h"
#include "support/files.h"
#include "support/temp_tree.h"
#include "support/zip_builder.h"

namespace keplux::devgw {
namespace {

using test::build_zip;
using test::defer_sizes;
using test::TempTree;
using test::with_end_field;
using test::with_zip64_end;
using test::ZipEntry;
using test::zip64_entry;

constexpr char kUnsupported[] =
    "The ZIP contains duplicate, linked, encrypted, or unsupported entries";
constexpr char kNotAZip[] = "That file isn't a supported ZIP archive";
constexpr char kCredential[] =
    "A publication file appears to contain a private credential; nothing was uploaded";

Result<BundleFacts> check_bytes(const TempTree& dir, const std::string& bytes) {
  test::write_file(dir.root() / "b.zip", bytes);
  return check_bundle((dir.root() / "b.zip").string());
}

// Info-ZIP's Unicode Path field naming `path`, which unzip and 7-Zip take as the entry's name.
std::string unicode_path(const std::string& path) {
  return std::string{0x75, 0x70, static_cast<char>(5 + path.size()), 0, 1, 0, 0, 0, 0} + path;
}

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

// Archives that other readers unpack differently from the way they are checked here: an entry
// nobody checked, a name other than the one checked, a link, or a key outside every entry.
TEST(BundleCheck, RefusesArchivesOtherReadersUnpackDifferently) {
  const ZipEntry index{"index.html", "hi"};
  // Two directory records, the end record counting one: Python's zipfile walks the directory by
  // its size and unpacks the second.
  const std::string two = build_zip({index, {"k.txt", "-----BEGIN PRIVATE KEY-----\n", 0}});
  const std::string one_counted = with_end_field(with_end_field(two, 8, 1, 2), 10, 1, 2);
  // The entry's own header (which comes first) names it differently, at the same length: a
  // reader that streams the archive unpacks the other name.
  auto renamed_locally = [](std::string zip, const std::string& name, const std::string& local) {
    return zip.replace(zip.find(name), local.size(), local);
  };
  ZipEntry renamed{"b.txt", "A=1", 0};
  renamed.extra = unicode_path(".env");
  // A stored entry whose own header defers its sizes to a ZIP64 field giving 10 bytes, not the
  // directory's 200: a streaming reader ends it early and reads the rest as further entries.
  const std::string cut_short = [&] {
    ZipEntry entry{"a.bin", std::string(200, 'a'), 0};
    const std::string ten = {10, 0, 0, 0, 0, 0, 0, 0};
    entry.extra = std::string{1, 0, 16, 0} + ten + ten;
    std::string zip = build_zip({index, entry});
    zip.replace(zip.find("PK\x03\x04", 1) + 18, 8, std::string(8, '\xff'));
    return zip;
  }();
  // A link whose directory record names another host than Unix: unzip restores VMS, BeOS and
  // AtheOS links from the same mode bits, 7-Zip MS-DOS ones.
  auto link_made_on = [&](char host) {
    std::string zip = build_zip({index, {"link", "/etc/passwd", 0, 0120777}});
    zip[zip.find("PK\x01\x02", zip.find("PK\x01\x02") + 1) + 5] = host;
    return zip;
  };
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  ZipEntry key_in_extra{"a.txt", "a", 0};
  key_in_extra.extra = std::string{0x34, 0x12, static_cast<char>(key.size()), 0} + key;
  struct Case {
    const char* label;
    std::string zip;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"count lies", one_counted, kNotAZip},
      {"ZIP64 count lies", with_zip64_end(two, false, 1), kNotAZip},
      {"bytes before the archive", "-----BEGIN PRIVATE KEY-----\n" + build_zip({index}), kNotAZip},
      {"local name differs", renamed_locally(build_zip({index, {"a.txt", "x"}}), "a.txt", ".envx"),
       kUnsupported},
      {"local folder name differs",
       renamed_locally(build_zip({index, {"dd/", "", 0, 040755}}), "dd/", "e.x"), kUnsupported},
      {"renamed by an extra field", build_zip({index, renamed}), kUnsupported},
      {"local sizes differ", cut_short, kUnsupported},
      {"unlisted entry", test::with_unlisted_entry(index, 0), kNotAZip},
      {"unlisted entry and padding", test::with_unlisted_entry(index, 3), kNotAZip},
      {"VMS link", link_made_on(2), kUnsupported},
      {"BeOS link", link_made_on(16), kUnsupported},
      {"AtheOS link", link_made_on(30), kUnsupported},
      {"MS-DOS link", link_made_on(0), kUnsupported},
      {"key in the comment",
       with_end_field(build_zip({index}), 20, static_cast<std::uint32_t>(key.size()), 2) + key,
       kCredential},
      {"key in an extra field", build_zip({index, key_in_extra}), kCredential},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempTree dir;
    Result<BundleFacts> r = check_bytes(dir, c.zip);
    if (r) {
      ADD_FAILURE() << "accepted";
      continue;
    }
    EXPECT_EQ(r.error(), c.message);
  }
}

// Archives as honest writers make them: ZIP64 end records beside the classic ones (or instead
// of them), a Unicode Path field repeating the entry's own name, an archive comment.
TEST(BundleCheck, AcceptsWhatHonestWritersMake) {
  ZipEntry unicode{"caf\u00e9.txt", "menu", 0};
  unicode.extra = unicode_path(unicode.name);
  const std::string plain =
      build_zip({{"site/", "", 0, 040755}, {"index.html", "<p>zip</p>"}, {"dos.txt", "x", 8, 0},
                 unicode});
  const std::string comment = "made by hand";
  struct Case {
    const char* label;
    std::string zip;
  };
  const std::vector<Case> cases = {
      {"plain", plain},
      {"ZIP64 beside classic", with_zip64_end(plain, true)},
      {"ZIP64 only", with_zip64_end(plain, false)},
      {"comment", with_end_field(plain, 20, static_cast<std::uint32_t>(comment.size()), 2) + comment},
      {"sizes in ZIP64 fields",
       defer_sizes(build_zip({{"site/", "", 0, 040755}, zip64_entry("index.html", "<p>zip</p>"),
                              {"dos.txt", "x", 8, 0}, unicode}),
                   1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempTree dir;
    Result<BundleFacts> r = check_bytes(dir, c.zip);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->files, 3u);
    EXPECT_EQ(r->index_sha256, sha256_hex("<p>zip</p>"));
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
  const std::string content(5000, 'a');
  struct Case {
    const char* label;
    std::string zip;
  };
  const Case cases[] = {
      {"sizes in the headers", build_zip({{"index.html", content, 0}})},
      {"sizes in ZIP64 fields", defer_sizes(build_zip({zip64_entry("index.html", content)}), 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string bytes = c.zip;
    bytes[bytes.find("aaaa") + 100] = 'b';  // the stored content no longer matches its CRC
    TempTree dir;
    Result<BundleFacts> r = check_bytes(dir, bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Couldn't read a publication file");
  }
}

// The command line refuses these published hostile archives; the gateway must refuse them too.
TEST(BundleCheck, RefusesTheSharedHostileArchives) {
  // The shared data sits beside the checkout, or beside the folder of worktrees.
  std::filesystem::path dir;
  for (const char* root : {KEPLUX_SOURCE_DIR "/../shared", KEPLUX_SOURCE_DIR "/../../shared"}) {
    auto candidate = std::filesystem::path(root) / "testdata/zip-malicious/google-safearchive";
    if (std::filesystem::exists(candidate)) dir = candidate;
  }
  if (dir.empty()) GTEST_SKIP() << "no shared test data";
  struct Case {
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      {"archive.zip", "That path is private or unsafe to publish"},
      {"symlinks.zip", kUnsupported},
      {"symlinks2.zip", kUnsupported},
      {"symlinks3.zip", kUnsupported},
      {"case-insensitive.zip", kUnsupported},
      {"specialmodes.zip", "Put index.html at the root of the ZIP you publish"},
      {"winshort.zip", "Put index.html at the root of the ZIP you publish"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Result<BundleFacts> r = check_bundle((dir / c.file).string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
}

}  // namespace
}  // namespace keplux::devgw
