#include "store/private_json.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_tree.h"

namespace keplux {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using test::list_dir;
using test::read_file;
using test::snapshot;
using test::TempTree;

TEST(PrivateJsonLayout, MatchesTheWrittenFormExactly) {
  struct Case {
    const char* name;
    json document;
    const char* text;
  };
  const Case cases[] = {
      {"empty object", json::object(), "{}\n"},
      {"empty array", json::array(), "[]\n"},
      {"empty containers inside",
       json{{"apps", json::object()}, {"list", json::array()}, {"version", 1}},
       "{\n  \"apps\": {},\n  \"list\": [],\n  \"version\": 1\n}\n"},
      {"nesting and arrays", json{{"a", json{{"b", json::array({1, "x", nullptr})}}}},
       "{\n  \"a\": {\n    \"b\": [\n      1,\n      \"x\",\n      null\n    ]\n  }\n}\n"},
      // Byte order: upper case before lower case, ASCII before any multi-byte character.
      {"map keys in byte order", json{{"é", 1}, {"a", 2}, {"B", 3}, {"_", 4}},
       "{\n  \"B\": 3,\n  \"_\": 4,\n  \"a\": 2,\n  \"é\": 1\n}\n"},
      {"text kept as UTF-8, controls escaped", json{{"t", "h\xC3\xA9\t\x01"}},
       "{\n  \"t\": \"h\xC3\xA9\\t\\u0001\"\n}\n"},
  };
  for (const auto& c : cases) {
    auto text = private_json_text(c.document);
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.text) << c.name;
  }
}

TEST(PrivateJsonLayout, FixedRecordsKeepTheirOrder) {
  ordered_json record = ordered_json::object();
  record["version"] = 1;
  record["apps"] = ordered_json::object();
  EXPECT_EQ(*private_json_text(record), "{\n  \"version\": 1,\n  \"apps\": {}\n}\n");
}

TEST(ReplacePrivateJson, WritesPrivatelyAndLeavesNoTemporaryFile) {
  TempTree tree;
  auto path = tree.root() / "doc.json";
  const PrivateDir dir = tree.dir();
  ASSERT_TRUE(replace_private_json(dir, "doc.json", json{{"n", 1}}));
  ASSERT_TRUE(replace_private_json(dir, "doc.json", json{{"n", 2}}));
  EXPECT_EQ(read_file(path), "{\n  \"n\": 2\n}\n");
  EXPECT_EQ(test::file_mode(path), 0600);
  EXPECT_EQ(list_dir(tree.root()), std::vector<std::string>{"doc.json"});
  auto back = read_private_json(dir, "doc.json");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, (json{{"n", 2}}));
}

TEST(ReplacePrivateJson, SizeLimitsAreExact) {
  TempTree tree(/*in_memory=*/true);
  auto path = tree.root() / "big.json";
  const PrivateDir dir = tree.dir();
  // A top-level string serialises as its characters plus two quotes.
  const std::size_t longest = kPrivateJsonLimit - 1;  // before the final line feed
  ASSERT_TRUE(replace_private_json(dir, "big.json", json(std::string(longest - 2, 'x'))));
  ASSERT_EQ(std::filesystem::file_size(path), kPrivateJsonLimit);
  std::string before = snapshot(path);

  auto too_big = replace_private_json(dir, "big.json", json(std::string(longest - 1, 'y')));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "The private store reached its size limit; no record was replaced");
  EXPECT_EQ(snapshot(path), before);
  EXPECT_EQ(list_dir(tree.root()), std::vector<std::string>{"big.json"});

  // 16 MiB exactly is read; one byte more (still valid JSON) is refused and left alone.
  auto padded = tree.root() / "padded.json";
  const std::string document = R"({"version": 1})";
  test::write_file(padded, document + std::string(kPrivateJsonLimit - document.size(), ' '));
  auto read = read_private_json(dir, "padded.json");
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(*read);
  EXPECT_EQ(**read, (json{{"version", 1}}));
  test::write_file(padded, document + std::string(kPrivateJsonLimit + 1 - document.size(), ' '));
  before = snapshot(padded);
  auto over = read_private_json(dir, "padded.json");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Private storage is larger than expected");
  EXPECT_EQ(snapshot(padded), before);
}

TEST(ReplacePrivateJson, EncodingFailureWritesNothing) {
  TempTree tree;
  auto path = tree.root() / "doc.json";
  const PrivateDir dir = tree.dir();
  ASSERT_TRUE(replace_private_json(dir, "doc.json", json{{"n", 1}}));
  std::string before = snapshot(path);
  auto replaced = replace_private_json(dir, "doc.json", json{{"bad", "\xFF\xFE"}});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "Couldn't encode private storage");
  EXPECT_EQ(snapshot(path), before);
  EXPECT_EQ(list_dir(tree.root()), std::vector<std::string>{"doc.json"});
}

TEST(ReplacePrivateJson, NeedsAnOpenDirectory) {
  // A directory that was never opened is never the working directory instead.
  const std::string name = "kx-no-such-relative-file.json";
  auto replaced = replace_private_json(PrivateDir(), name, json::object());
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "Couldn't safely open private file " + name);
  EXPECT_EQ(snapshot(name), "absent");
}

TEST(ReadPrivateJson, AbsentCreatesNothingAndTooDeepIsRefused) {
  TempTree tree;
  const PrivateDir dir = tree.dir();
  auto absent = read_private_json(dir, "none.json");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_TRUE(list_dir(tree.root()).empty());

  // Valid JSON nested far deeper than any document of ours: refused as unreadable rather than
  // handed to code that would walk it recursively.
  auto deep = tree.root() / "deep.json";
  test::write_file(deep, std::string(100000, '[') + std::string(100000, ']'));
  auto read = read_private_json(dir, "deep.json");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(),
            "Private storage is not valid JSON; it was not overwritten: " + deep.string());
  // Brackets inside strings don't count.
  test::write_file(deep, "[\"" + std::string(100000, '[') + "\"]");
  EXPECT_TRUE(read_private_json(dir, "deep.json"));
}

// A writer killed at random moments always leaves the old or the new document, complete.
TEST(ReplacePrivateJson, SurvivesSigkillAtAnyMoment) {
  TempTree tree(/*in_memory=*/true);
  const PrivateDir dir = tree.dir();
  // Several pages each, so a kill can land in the middle of writing the content.
  const json first = json{{"generation", "first"}, {"pad", std::string(20000, 'a')}};
  const json second = json{{"generation", "second"}, {"pad", std::string(30000, 'b')}};

  // How long replacements take here: kills come up to that long after a progress mark.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(replace_private_json(dir, "doc.json", second));
  ASSERT_TRUE(replace_private_json(dir, "doc.json", first));
  auto two_writes = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start).count();
  std::mt19937 random(12345);
  std::uniform_int_distribution<long> delay_us(0, std::max<long>(two_writes, 200));
  std::uniform_int_distribution<int> completed_writes(0, 2);

  RecordProperty("two_writes_us", std::to_string(two_writes));
  int changes = 0;
  json previous = first;
  for (int round = 0; round < 200; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Report the start and every completed replacement, so the kill can be timed from the
      // writer's own progress rather than from the fork, whose cost varies a lot.
      (void)::write(progress[1], "s", 1);
      for (int i = 0;; ++i) {
        (void)replace_private_json(dir, "doc.json", i % 2 ? first : second);
        (void)::write(progress[1], "w", 1);
      }
    }
    ::close(progress[1]);
    char byte;
    int wait_for = 1 + completed_writes(random);  // the start, then 0 to 2 replacements
    for (int i = 0; i < wait_for; ++i) ASSERT_EQ(::read(progress[0], &byte, 1), 1);
    ::usleep(static_cast<useconds_t>(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ::close(progress[0]);

    auto read = read_private_json(dir, "doc.json");
    ASSERT_TRUE(read) << "round " << round << ": " << read.error();
    ASSERT_TRUE(*read) << "round " << round;
    ASSERT_TRUE(**read == first || **read == second) << "round " << round;
    changes += **read != previous;
    previous = std::move(**read);
  }
  // The kills really did land both before and after completed replacements.
  EXPECT_GT(changes, 0);
}

}  // namespace
}  // namespace keplux
