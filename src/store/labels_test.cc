#include "store/labels.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "store/private_json.h"
#include "support/files.h"
#include "support/temp_tree.h"

namespace keplux {
namespace {

using test::read_file;
using test::snapshot;
using test::TempTree;

// A key of the platform's shape: prefix, 12 base32 bytes, a dot, 43 base64url bytes.
const std::string kOwnKey = "kpx01.abcdefghij23.ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq";
const std::string kOtherKey = "kpx01.zzzzzzzzzz77.0123456789-_ABCDEFGHIJKLMNOPQRSTUVWXYZabcde";

StoredApp app_with_key(const std::string& id, const std::string& key) {
  return StoredApp{id, "https://gateway.keplux.dev/", "https://" + id + ".keplux.app/",
                   "https://" + id + ".keplux.app/api/app11", key};
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

const char* kLimits =
    "Use a name up to 80 characters or notes up to 4096 bytes, without terminal control "
    "characters";
const char* kCredential = "Keep private credentials out of app names and notes";
const std::string kBusy = "The app store is busy or couldn't be locked; nothing was changed";

TEST(SetLabel, AppliesTrimLimitsTextRuleAndCredentialRefusal) {
  ASSERT_EQ(kOwnKey.size(), 62u);
  ASSERT_EQ(kOtherKey.size(), 62u);
  struct Case {
    const char* name;
    std::string field;
    std::string text;
    std::optional<std::string> stored;  // the field's value afterwards, when accepted
    const char* message = nullptr;      // the refusal, otherwise
  };
  const Case cases[] = {
      {"trimmed", "name", "  My Blog \t", "My Blog"},
      {"unicode white space trimmed", "name", "\xE3\x80\x80Shop\xC2\xA0", "Shop"},
      {"80 two-byte characters", "name", repeat("\xC3\xA9", 80), repeat("\xC3\xA9", 80)},
      {"80 four-byte characters", "name", repeat("\xF0\x9F\x99\x82", 80),
       repeat("\xF0\x9F\x99\x82", 80)},
      {"81 characters", "name", repeat("\xC3\xA9", 81), std::nullopt, kLimits},
      {"notes of 4096 bytes", "notes", std::string(4096, 'n'), std::string(4096, 'n')},
      {"notes of 4096 bytes, multi-byte", "notes", repeat("\xE2\x82\xAC", 1365) + "n",
       repeat("\xE2\x82\xAC", 1365) + "n"},
      {"notes of 4097 bytes", "notes", std::string(4097, 'n'), std::nullopt, kLimits},
      {"tabs and line feeds in notes", "notes", "one\n\ttwo", "one\n\ttwo"},
      {"tab in a name", "name", "one\ttwo", std::nullopt, kLimits},
      {"carriage return in a name", "name", "one\rtwo", std::nullopt, kLimits},
      {"carriage return in notes", "notes", "one\rtwo", std::nullopt, kLimits},
      {"right-to-left override", "name", "abc\xE2\x80\xAE" "def", std::nullopt, kLimits},
      {"zero-width space", "notes", "a\xE2\x80\x8B" "b", std::nullopt, kLimits},
      {"isolate", "name", "a\xE2\x81\xA6" "b", std::nullopt, kLimits},
      {"arabic letter mark", "name", "a\xD8\x9C" "b", std::nullopt, kLimits},
      {"C1 control", "notes", "a\xC2\x9B" "b", std::nullopt, kLimits},
      {"DEL", "name", "a\x7F" "b", std::nullopt, kLimits},
      {"escape", "notes", "a\x1B[2Jb", std::nullopt, kLimits},
      {"not UTF-8", "name", "caf\xE9", std::nullopt, kLimits},
      {"only spaces", "name", "    ", std::nullopt},
      {"own key inside notes", "notes", "see " + kOwnKey + " there", std::nullopt, kCredential},
      {"credential-shaped name", "name", kOtherKey, std::nullopt, kCredential},
      {"private key line", "notes", "-----BEGIN PRIVATE KEY-----", std::nullopt, kCredential},
      {"unknown field", "title", "x", std::nullopt, "Unknown local app metadata field"},
      // The credential check comes first, whatever the field.
      {"unknown field with a key", "title", kOwnKey, std::nullopt, kCredential},
  };
  for (const auto& c : cases) {
    TempTree tree;
    StoragePaths paths = tree.paths();
    StoredApp app = app_with_key("aaaaaaaaaaaa", kOwnKey);
    // Start from a label with both fields set, so that clearing shows up too.
    ASSERT_TRUE(set_label(paths, app, "name", "before"));
    ASSERT_TRUE(set_label(paths, app, "notes", "before"));
    std::string before = snapshot(paths.data_dir / "labels.json");

    auto set = set_label(paths, app, c.field, c.text);
    if (c.message) {
      ASSERT_FALSE(set) << c.name;
      EXPECT_EQ(set.error(), c.message) << c.name;
      EXPECT_EQ(snapshot(paths.data_dir / "labels.json"), before) << c.name;
      continue;
    }
    ASSERT_TRUE(set) << c.name << ": " << set.error();
    auto label = label_for(paths, app);
    ASSERT_TRUE(label) << c.name;
    const auto& changed = c.field == "name" ? label->name : label->notes;
    const auto& other = c.field == "name" ? label->notes : label->name;
    EXPECT_EQ(changed, c.stored) << c.name;
    EXPECT_EQ(other, "before") << c.name;
  }
}

TEST(SetLabel, OwnKeyOfAnyShapeIsRefused) {
  TempTree tree;
  StoragePaths paths = tree.paths();
  StoredApp app = app_with_key("aaaaaaaaaaaa", "plain-secret-42");
  auto set = set_label(paths, app, "notes", "remember plain-secret-42!");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), kCredential);
  EXPECT_EQ(snapshot(paths.data_dir / "labels.json"), "absent");
}

TEST(SetLabel, WritesBothMembersAndKeepsLabelsOfOtherKeys) {
  TempTree tree;
  StoragePaths paths = tree.paths();
  StoredApp app = app_with_key("aaaaaaaaaaaa", kOwnKey);
  Labels seeded;
  seeded.apps["https://elsewhere.example/|bbbbbbbbbbbb"].notes = "kept";
  ASSERT_TRUE(replace_private_json(paths.data, "labels.json", encode_labels(seeded)));
  ASSERT_TRUE(set_label(paths, app, "name", "Blog"));
  ASSERT_TRUE(set_label(paths, app, "name", ""));
  EXPECT_EQ(read_file(paths.data_dir / "labels.json"),
            "{\n"
            "  \"version\": 1,\n"
            "  \"apps\": {\n"
            "    \"https://elsewhere.example/|bbbbbbbbbbbb\": {\n"
            "      \"name\": null,\n"
            "      \"notes\": \"kept\"\n"
            "    },\n"
            "    \"https://gateway.keplux.dev/|aaaaaaaaaaaa\": {\n"
            "      \"name\": null,\n"
            "      \"notes\": null\n"
            "    }\n"
            "  }\n"
            "}\n");
  auto none = label_for(paths, app_with_key("zzzzzzzzzzzz", kOwnKey));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Label{});
}

TEST(LoadLabels, RefusesUnknownShapesAndUnsafeLabels) {
  const char* kInvalid = "The local labels have an invalid format; they were not overwritten";
  const char* kUnsafe = "Unrecognized or unsafe local labels; they were not overwritten";
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"version": 2, "apps": {}})", kUnsafe},
      {R"({"version": 1, "apps": {"k": {"name": "bell\u0007", "notes": null}}})", kUnsafe},
      {R"({"version": 1, "apps": {"k": {"name": null, "notes": "\u202e"}}})", kUnsafe},
      {R"({"version": 1, "apps": {"k": {"name": ")" + std::string(81, 'x') + R"(", "notes": null}}})",
       kUnsafe},
      {R"({"version": "1", "apps": {}})", kInvalid},
      {R"({"version": 1, "apps": {"k": {"name": "a"}}})", kInvalid},
      {R"({"version": 1, "apps": {"k": {"name": 5, "notes": null}}})", kInvalid},
      {R"({"version": 1, "apps": {"k": null}})", kInvalid},
      {R"({"apps": {}})", kInvalid},
  };
  for (const auto& c : cases) {
    TempTree tree;
    StoragePaths paths = tree.paths();
    auto file = paths.data_dir / "labels.json";
    test::write_file(file, c.text);
    std::string before = snapshot(file);
    auto labels = load_labels(paths);
    ASSERT_FALSE(labels) << c.text;
    EXPECT_EQ(labels.error(), c.message) << c.text;
    auto set = set_label(paths, app_with_key("aaaaaaaaaaaa", kOwnKey), "name", "x");
    ASSERT_FALSE(set) << c.text;
    EXPECT_EQ(set.error(), c.message) << c.text;
    EXPECT_EQ(snapshot(file), before) << c.text;
  }
}

// Sixteen processes change labels of different apps at once: every change that reported success
// is in the final file, and a reader that takes no lock always finds a complete document.
//
// A call may also fail with the busy message: the lock is awaited by polling for at most five
// seconds, and a slow build on a loaded machine can queue more work than that. Such a call must
// have changed nothing; it is counted, not treated as a lost update.
TEST(SetLabel, ConcurrentProcessesLoseNoUpdate) {
  TempTree tree(/*in_memory=*/true);
  StoragePaths paths = tree.paths();
  const int kProcesses = 16, kCalls = 20;
  auto app_id = [](int p, int c) {
    std::string id = "app" + std::to_string(p) + "x" + std::to_string(c);
    return id + std::string(12 - id.size(), 'a');
  };
  auto note = [](int p, int c) { return "note " + std::to_string(p) + "/" + std::to_string(c); };

  std::vector<pid_t> children;
  std::vector<int> outcome_pipes;
  for (int p = 0; p < kProcesses; ++p) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int c = 0; c < kCalls; ++c) {
        // Like separate commands, each call starts a little after the last one ended. A loop
        // without a pause re-takes the lock the moment it lets go, before any process polling
        // every 20 ms can get it, and so would starve the others.
        if (c > 0) ::usleep(20000);
        auto set = set_label(paths, app_with_key(app_id(p, c), kOwnKey), "notes", note(p, c));
        char outcome = 'y';
        if (!set) {
          outcome = set.error() == kBusy ? 'b' : 'x';
          std::fprintf(stderr, "writer %d: %s\n", p, set.error().c_str());
        }
        (void)::write(fds[1], &outcome, 1);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    children.push_back(pid);
    outcome_pipes.push_back(fds[0]);
  }

  int reads = 0, running = kProcesses;
  while (running > 0) {
    auto read = read_private_json(paths.data, "labels.json");
    ASSERT_TRUE(read) << read.error();
    if (*read) {
      ASSERT_TRUE(decode_labels(**read)) << "a reader saw an incomplete document";
      ++reads;
    }
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      --running;
    }
    ::usleep(1000);  // poll often, but leave the writers the processor
  }
  EXPECT_GT(reads, 0);

  auto labels = load_labels(paths);
  ASSERT_TRUE(labels) << labels.error();
  std::size_t succeeded = 0, busy = 0;
  for (int p = 0; p < kProcesses; ++p) {
    char outcomes[kCalls];
    ASSERT_EQ(::read(outcome_pipes[p], outcomes, kCalls), kCalls) << "writer " << p;
    ::close(outcome_pipes[p]);
    for (int c = 0; c < kCalls; ++c) {
      auto key = selection_key("https://gateway.keplux.dev/", app_id(p, c));
      auto found = labels->apps.find(key);
      ASSERT_NE(outcomes[c], 'x') << "writer " << p << " call " << c;
      if (outcomes[c] == 'y') {
        ++succeeded;
        ASSERT_NE(found, labels->apps.end()) << "lost update: writer " << p << " call " << c;
        EXPECT_EQ(found->second.notes, note(p, c));
      } else {
        ++busy;
        EXPECT_EQ(found, labels->apps.end()) << "a refused call changed the file";
      }
    }
  }
  EXPECT_EQ(labels->apps.size(), succeeded);
  EXPECT_GT(succeeded, 0u);
  RecordProperty("busy_calls", static_cast<int>(busy));
}

}  // namespace
}  // namespace keplux
