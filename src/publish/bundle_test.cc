#include "publish/bundle.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_tree.h"
#include "platform/sha256.h"
#include "support/zip_builder.h"

namespace keplux {
namespace {

using test::build_zip;
using test::random_bytes;
using test::SiteTree;
using test::with_end_field;
using test::with_zip64_end;
using test::ZipEntry;

// Text that compresses like a site's HTML and JavaScript, reproducible from a seed.
std::string site_text(size_t bytes, unsigned seed) {
  static const char* words[] = {"<div class=\"card\">", "function", "return", "const ", "</div>\n",
                                "color: #333;", "=> {", "margin: 0 auto;", "window", "\n"};
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < bytes) out += words[rng() % 10];
  out.resize(bytes);
  return out;
}

bool no_work_files(const StoragePaths& paths) {
  for (const auto& entry : std::filesystem::directory_iterator(paths.data_dir)) {
    if (entry.path().filename().string().starts_with("publish-bundle-")) return false;
  }
  return true;
}

std::string file_sha256(const std::filesystem::path& path) {
  return sha256_hex(test::read_file(path));
}

TEST(BuildBundle, PacksAFolderIntoAValidatedReproducibleArchive) {
  SiteTree tree;
  tree.file("index.html", "<h1>hello</h1>");
  tree.file("assets/app.js", site_text(300000, 1));
  tree.file("big/text.bin", site_text(3 * 1048576 + 12345, 2));   // several blocks
  tree.file("big/blob.bin", random_bytes(2 * 1048576, 3));         // exactly two blocks
  tree.file("exact.bin", site_text(1048576, 4));                   // exactly one block
  tree.file("empty.txt", "");
  tree.file(".git/HEAD", "ref");
  auto paths = tree.paths();

  std::string first_sha;
  for (unsigned workers : {0u, 1u, 2u, 2u, 7u}) {
    auto bundle = build_bundle(paths, tree.site().string(), {workers, {}});
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(bundle->files, 6u);
    EXPECT_EQ(bundle->index_sha256, sha256_hex("<h1>hello</h1>"));
    EXPECT_EQ(bundle->size, std::filesystem::file_size(bundle->work.path()));
    EXPECT_EQ(bundle->sha256, file_sha256(bundle->work.path()));
    EXPECT_EQ(::lseek(bundle->work.file().get(), 0, SEEK_CUR), 0);
    if (first_sha.empty()) first_sha = bundle->sha256;
    EXPECT_EQ(bundle->sha256, first_sha) << "workers " << workers;
  }
  EXPECT_TRUE(no_work_files(paths));

  // Touching a file's time changes nothing; changing one byte changes the fingerprint.
  ::utimensat(AT_FDCWD, (tree.site() / "assets/app.js").c_str(), nullptr, 0);
  auto again = build_bundle(paths, tree.site().string());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sha256, first_sha);
  tree.file("assets/app.js", site_text(300000, 1) + "!");
  auto changed = build_bundle(paths, tree.site().string());
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->sha256, first_sha);
}

TEST(BuildBundle, WritesEntriesInListOrderWithFixedTimeModeAndDeflate) {
  SiteTree tree;
  tree.file("index.html", "hi");
  tree.file("a/b.css", "b{}");
  auto paths = tree.paths();
  auto bundle = build_bundle(paths, tree.site().string());
  ASSERT_TRUE(bundle) << bundle.error();

  unzFile zip = unzOpen64(bundle->work.path().c_str());
  ASSERT_NE(zip, nullptr);
  std::vector<std::string> names;
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    unz_file_info64 info{};
    char name[256];
    ASSERT_EQ(unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0), UNZ_OK);
    names.emplace_back(name);
    EXPECT_EQ(info.compression_method, 8u);
    EXPECT_EQ(info.dosDate, 0x00210000u);
    EXPECT_EQ(info.external_fa >> 16, 0100644u);
    EXPECT_EQ(info.version >> 8, 3u);
    EXPECT_EQ(info.flag & 1, 0u);
  }
  unzClose(zip);
  EXPECT_EQ(names, (std::vector<std::string>{"a/b.css", "index.html"}));
}

TEST(BuildBundle, FindsAPrivateKeySplitAcrossReadBlocks) {
  const std::string begin = "-----BEGIN PRIVATE KEY-----";
  for (size_t boundary : {size_t{16384}, size_t{1048576}}) {
    SiteTree tree;
    tree.file("index.html", "hi");
    std::string content = site_text(boundary - 10, 5) + begin + "\nMIIEv\n";
    tree.file("notes.txt", content);
    auto paths = tree.paths();
    auto bundle = build_bundle(paths, tree.site().string());
    ASSERT_FALSE(bundle) << boundary;
    EXPECT_EQ(bundle.error(),
              "A publication file appears to contain a private credential; nothing was uploaded");
    EXPECT_TRUE(no_work_files(paths));
  }
}

// A signal that ends the process (Ctrl-C while a large site packs or uploads) takes the work file
// with it; a signal the process was told to ignore still ends nothing and removes nothing.
TEST(BuildBundleDeathTest, ASignalThatEndsTheProcessTakesTheWorkFileWithIt) {
  // Exits 0 only when the process outlived the signal with its work file in place, and the file
  // went away with the bundle as usual.
  auto bundle_then_raise = [](const SiteTree& tree, int number) {
    {
      auto bundle = build_bundle(tree.paths(), tree.site().string());
      if (!bundle) std::_Exit(3);
      ::raise(number);
      if (no_work_files(tree.paths())) std::_Exit(4);
    }
    std::_Exit(no_work_files(tree.paths()) ? 0 : 5);
  };
  // Forked (the default style), the child works in the very tree checked afterwards.
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    SiteTree tree;
    tree.file("index.html", "<h1>hello</h1>");
    EXPECT_EXIT(bundle_then_raise(tree, number), ::testing::KilledBySignal(number), "") << number;
    EXPECT_TRUE(no_work_files(tree.paths())) << number;
  }
  SiteTree tree;
  tree.file("index.html", "<h1>hello</h1>");
  EXPECT_EXIT(
      {
        ::signal(SIGINT, SIG_IGN);
        bundle_then_raise(tree, SIGINT);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(BuildBundle, RefusesBadPathsAndFoldersBeforeAnythingElse) {
  SiteTree tree;
  tree.file("sub/index.html");
  ASSERT_EQ(::symlink(tree.site().c_str(), (tree.root() / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((tree.root() / "pipe").c_str(), 0600), 0);
  auto paths = tree.paths();
  struct Case {
    std::filesystem::path path;
    std::string message;
  } cases[] = {
      {tree.root() / "missing", "Choose an existing public folder or ZIP file"},
      {tree.root() / "link", "Choose a real folder or regular ZIP file, not a link or special file"},
      {tree.root() / "pipe", "Choose a real folder or regular ZIP file, not a link or special file"},
      {tree.site(), "Put index.html at the root of the folder you publish"},
  };
  for (const auto& c : cases) {
    auto bundle = build_bundle(paths, c.path.string());
    ASSERT_FALSE(bundle) << c.path;
    EXPECT_EQ(bundle.error(), c.message) << c.path;
  }
  EXPECT_TRUE(no_work_files(paths));
}

// A ZIP given by the user: written to the test tree, then bundled.
Result<BundleInfo> bundle_zip(const SiteTree& tree, const std::string& bytes) {
  auto zip = tree.root() / "site.zip";
  test::write_file(zip, bytes, 0644);
  return build_bundle(tree.paths(), zip.string());
}

TEST(BuildBundle, AcceptsAValidZipAsIs) {
  SiteTree tree;
  // A Unicode Path field (as Info-ZIP writes for non-ASCII names) that repeats the entry's name.
  ZipEntry unicode{"caf\u00e9.txt", "menu", 0};
  unicode.extra = std::string{0x75, 0x70, 5 + 9, 0, 1, 0, 0, 0, 0} + unicode.name;
  std::string bytes = build_zip({{"site/", "", 0, 040755},
                                 {"index.html", "<p>zip</p>"},
                                 {"site/a.txt", "stored", 0},
                                 {"dos.txt", "no unix mode", 8, 0},
                                 unicode});
  auto bundle = bundle_zip(tree, bytes);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->files, 4u);
  EXPECT_EQ(bundle->sha256, sha256_hex(bytes));
  EXPECT_EQ(bundle->index_sha256, sha256_hex("<p>zip</p>"));

  for (bool keep_classic : {true, false}) {
    SiteTree other;
    auto zip64 = bundle_zip(other, with_zip64_end(bytes, keep_classic));
    ASSERT_TRUE(zip64) << zip64.error() << " keep_classic " << keep_classic;
    EXPECT_EQ(zip64->files, 4u);
  }

  // Sizes deferred to ZIP64 fields, as zip -fz writes them.
  SiteTree deferred_tree;
  auto deferred = bundle_zip(
      deferred_tree,
      test::defer_sizes(build_zip({{"a.txt", "first"}, test::zip64_entry("index.html", "<p>fz</p>")}),
                        1));
  ASSERT_TRUE(deferred) << deferred.error();
  EXPECT_EQ(deferred->files, 2u);
  EXPECT_EQ(deferred->index_sha256, sha256_hex("<p>fz</p>"));
}

TEST(BuildBundle, RefusesHostileZipsWithTheRuleBroken) {
  const std::string unsupported = "The ZIP contains duplicate, linked, encrypted, or unsupported entries";
  const ZipEntry index{"index.html", "hi"};
  std::vector<ZipEntry> many(10001, ZipEntry{"", "", 0});
  for (size_t i = 0; i < many.size(); ++i) many[i].name = "f" + std::to_string(i);
  std::string truncated = build_zip({index, {"a.txt", site_text(5000, 6)}});
  truncated.resize(truncated.size() / 2);
  ZipEntry bomb{"bomb.txt", "", 8, 0100644, 0, 10};
  // A directory of two records whose end record counts one: readers that walk the directory by
  // its size see a second entry that a count-driven check never opens.
  const std::string two = build_zip({index, {"k.txt", "-----BEGIN PRIVATE KEY-----\n", 0}});
  // The entry's own header names it differently from the directory (same length, as required):
  // a reader that streams the archive from its start unpacks the other name.
  auto renamed_locally = [](std::string zip, const std::string& name, const std::string& local) {
    return zip.replace(zip.find(name), local.size(), local);  // the entry's header comes first
  };
  // A private key in the archive comment: in no entry, yet uploaded with the archive.
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  const std::string commented =
      with_end_field(build_zip({index}), 20, static_cast<std::uint32_t>(key.size()), 2) + key;
  // Info-ZIP's Unicode Path field, which unzip and 7-Zip take as the entry's real name.
  auto unicode_path = [](const std::string& path) {
    std::string field = {0x75, 0x70, static_cast<char>(5 + path.size()), 0, 1, 0, 0, 0, 0};
    return field + path;
  };
  ZipEntry renamed{"b.txt", "A=1", 0};
  renamed.extra = unicode_path(".env");
  // A stored entry whose own header defers its sizes to a ZIP64 field that gives 10 bytes, not
  // the directory's 200: a reader that streams the archive would end the entry early and take
  // the rest of its data for further entries that nobody checked.
  std::string cut_short = [] {
    ZipEntry entry{"a.bin", std::string(200, 'a'), 0};
    const std::string ten = {10, 0, 0, 0, 0, 0, 0, 0};
    entry.extra = std::string{1, 0, 16, 0} + ten + ten;
    std::string zip = build_zip({{"index.html", "hi"}, entry});
    const size_t header = zip.find("PK\x03\x04", 1);
    zip.replace(header + 18, 8, std::string(8, '\xff'));
    return zip;
  }();
  // A link entry whose directory record says it was made on another host than Unix: unzip still
  // restores it as a link from its VMS, BeOS or AtheOS mode bits, 7-Zip from MS-DOS ones.
  auto link_made_on = [](char host) {
    std::string zip = build_zip({{"index.html", "hi"}, {"link", "/etc/passwd", 0, 0120777}});
    zip[zip.find("PK\x01\x02", zip.find("PK\x01\x02") + 1) + 5] = host;
    return zip;
  };
  const std::string one_counted = with_end_field(with_end_field(two, 8, 1, 2), 10, 1, 2);
  bomb.raw_data = test::deflated_zeros(513);
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"traversal", build_zip({index, {"../evil.txt", "x"}}), "That path is private or unsafe to publish"},
      {"deep traversal", build_zip({index, {"a/../../evil.txt", "x"}}), "That path is private or unsafe to publish"},
      {"absolute", build_zip({index, {"/etc/x", "x"}}), "Unsafe file path"},
      {"backslash", build_zip({index, {"..\\evil.txt", "x"}}), "Unsafe file path"},
      {"private", build_zip({index, {".git/config", "x"}}), "That path is private or unsafe to publish"},
      {"non-UTF-8", build_zip({index, {"caf\xe9.txt", "x"}}), "Archive names must be UTF-8"},
      {"symlink", build_zip({index, {"link", "/etc/passwd", 0, 0120777}}), unsupported},
      {"dir and file", build_zip({index, {"a/", "", 0, 040755}, {"a", "x"}}), unsupported},
      {"duplicate", build_zip({index, {"index.html", "other"}}), unsupported},
      {"encrypted", build_zip({index, {"a.txt", "x", 0, 0100644, 1}}), unsupported},
      {"bzip2", build_zip({index, {"a.txt", "x", 12}}), unsupported},
      {"fifo", build_zip({index, {"p", "", 0, 010644}}), unsupported},
      {"bomb", build_zip({index, bomb}),
       "The publication exceeds its safe size limit"},
      {"declared too large", build_zip({index, {"a.txt", "x", 0, 0100644, 0, 0x20000001}}),
       "The expanded ZIP is too large"},
      {"wrong crc", build_zip({index, {"a.txt", "x", 8, 0100644, 0, {}, 1234}}),
       "Couldn't read a publication file"},
      {"credential", build_zip({index, {"k.txt", "-----BEGIN RSA PRIVATE KEY-----\n"}}),
       "A publication file appears to contain a private credential; nothing was uploaded"},
      {"no root index", build_zip({{"site/index.html", "x"}}), "Put index.html at the root of the ZIP you publish"},
      {"too many entries", build_zip(many), "The archive has too many entries"},
      {"truncated", truncated, "That file isn't a supported ZIP archive"},
      {"local name differs", renamed_locally(build_zip({index, {"a.txt", "x"}}), "a.txt", ".envx"),
       unsupported},
      {"local directory name differs",
       renamed_locally(build_zip({index, {"dd/", "", 0, 040755}}), "dd/", "e.x"), unsupported},
      {"credential in the comment", commented,
       "A publication file appears to contain a private credential; nothing was uploaded"},
      {"renamed by an extra field", build_zip({index, renamed}), unsupported},
      {"local sizes differ", cut_short, unsupported},
      {"unlisted entry", test::with_unlisted_entry(index, 0), "That file isn't a supported ZIP archive"},
      {"unlisted entry and padding", test::with_unlisted_entry(index, 3), "That file isn't a supported ZIP archive"},
      {"VMS symlink", link_made_on(2), unsupported},
      {"BeOS symlink", link_made_on(16), unsupported},
      {"AtheOS symlink", link_made_on(30), unsupported},
      {"MS-DOS symlink", link_made_on(0), unsupported},
      {"count lies", one_counted, "That file isn't a supported ZIP archive"},
      {"ZIP64 count lies", with_zip64_end(two, false, 1), "That file isn't a supported ZIP archive"},
      {"bytes before the archive", "-----BEGIN PRIVATE KEY-----\n" + build_zip({index}),
       "That file isn't a supported ZIP archive"},
      {"not a ZIP", "just some text, not an archive", "That file isn't a supported ZIP archive"},
      {"empty", "", "The bundle exceeds the CLI's 512 MiB archive limit"},
  };
  for (const auto& c : cases) {
    SiteTree tree;
    auto bundle = bundle_zip(tree, c.bytes);
    ASSERT_FALSE(bundle) << c.what;
    EXPECT_EQ(bundle.error(), c.message) << c.what;
    EXPECT_TRUE(no_work_files(tree.paths())) << c.what;
  }
}

TEST(BuildBundle, RefusesTheSharedHostileArchives) {
  // The shared data sits beside the checkout, or beside the folder of worktrees.
  std::filesystem::path dir;
  for (const char* root : {KEPLUX_SOURCE_DIR "/../shared", KEPLUX_SOURCE_DIR "/../../shared"}) {
    auto candidate = std::filesystem::path(root) / "testdata/zip-malicious/google-safearchive";
    if (std::filesystem::exists(candidate)) dir = candidate;
  }
  if (dir.empty()) GTEST_SKIP() << "no shared test data";
  const std::string unsupported = "The ZIP contains duplicate, linked, encrypted, or unsupported entries";
  struct Case {
    const char* file;
    std::string message;
  } cases[] = {
      {"archive.zip", "That path is private or unsafe to publish"},
      {"symlinks.zip", unsupported},
      {"symlinks2.zip", unsupported},
      {"symlinks3.zip", unsupported},
      {"case-insensitive.zip", unsupported},
      {"specialmodes.zip", "Put index.html at the root of the ZIP you publish"},
      {"winshort.zip", "Put index.html at the root of the ZIP you publish"},
  };
  for (const auto& c : cases) {
    SiteTree tree;
    auto bundle = build_bundle(tree.paths(), (dir / c.file).string());
    ASSERT_FALSE(bundle) << c.file;
    EXPECT_EQ(bundle.error(), c.message) << c.file;
  }
}

TEST(BuildBundle, ChecksTheZipSizeBeforeCopying) {
  constexpr off_t kLimit = 536870912;
  for (off_t size : {kLimit + 1}) {
    SiteTree tree;
    auto zip = tree.root() / "sparse.zip";
    int fd = ::open(zip.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    auto bundle = build_bundle(tree.paths(), zip.string());
    ASSERT_FALSE(bundle);
    // The exact limit passes the size checks and is then read as a (broken) archive.
    EXPECT_EQ(bundle.error(), size == kLimit ? "That file isn't a supported ZIP archive"
                                             : "That ZIP exceeds the CLI's 512 MiB archive limit");
  }
}

}  // namespace
}  // namespace keplux
