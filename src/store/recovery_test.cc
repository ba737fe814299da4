/*
 * Tests the recovery-store calls against a fresh temporary tree: response files are reserved,
 * written, duplicated and removed; the creation request record is checked byte for byte;
 * per-context pending markers are written, read and cleared; and upload checkpoints are named,
 * round-tripped and refused. Each test builds its own TempTree, so the data directory starts empty
 * and a closing list_dir check shows that every file made was removed. Error cases compare the
 * whole message, and refused files are compared by snapshot before and after.
 */
#include "store/recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_tree.h"

namespace keplux {
namespace {

using nlohmann::json;
using test::list_dir;
using test::read_file;
using test::snapshot;
using test::TempTree;

// A valid checkpoint ID: 64 copies of one lowercase hex digit, the length NamesAre64HexDigits
// requires.
const std::string kCheckpoint(64, 'a');

TEST(ResponseFiles, ReserveWriteDuplicateRemove) {
  TempTree tree;
  StoragePaths paths = tree.paths();
  struct Case {
    ResponseFileKind kind;
    const char* prefix;
  };
  const Case cases[] = {
      {ResponseFileKind::CreationResponse, "creation-response"},
      {ResponseFileKind::LifecycleRequest, "lifecycle-request"},
      {ResponseFileKind::RequestResponse, "request-response"},
      {ResponseFileKind::PublishBundle, "publish-bundle"},
  };
  // Two reservations of one kind must get distinct paths, each PREFIX-, 32 hex digits, .json,
  // directly in the data directory.
  for (const auto& c : cases) {
    auto first = reserve_response_file(paths, c.kind);
    auto second = reserve_response_file(paths, c.kind);
    ASSERT_TRUE(first && second) << c.prefix;
    EXPECT_NE(first->path, second->path);
    EXPECT_TRUE(std::regex_match(first->path.filename().string(),
                                 std::regex(std::string(c.prefix) + "-[0-9a-f]{32}\\.json")))
        << first->path;
    EXPECT_EQ(first->path.parent_path(), paths.data_dir);

    ASSERT_TRUE(write_response_file(first->file, "reply bytes"));
    EXPECT_EQ(read_file(first->path), "reply bytes");
    // The duplicate is the same open file: what it writes is what the path shows.
    auto dup = duplicate_response_handle(first->file);
    ASSERT_TRUE(dup);
    EXPECT_NE(dup->get(), first->file.get());
    // The copy must carry FD_CLOEXEC, so an exec in this process closes it.
    EXPECT_TRUE(::fcntl(dup->get(), F_GETFD) & FD_CLOEXEC);
    ASSERT_TRUE(write_response_file(*dup, "zip"));
    // Writing zip after reply bytes leaves exactly zip, so each write replaces the file's whole
    // contents.
    EXPECT_EQ(read_file(first->path), "zip");

    ASSERT_TRUE(remove_response_file(*first));
    ASSERT_TRUE(remove_response_file(*second));
    EXPECT_TRUE(remove_response_file(*second));  // already gone
  }
  // Removing both reservations of every kind leaves the data directory empty, so reserving creates
  // nothing else there.
  EXPECT_TRUE(list_dir(paths.data_dir).empty());

  // A default UniqueFd holds no descriptor; duplicating it must fail with this message.
  auto dup = duplicate_response_handle(UniqueFd());
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "Couldn't open the private working file");
}

TEST(ResponseFiles, CreationRequestRecordIsCompact) {
  // One line, no spaces, keys in the order shown.
  EXPECT_EQ(creation_request_record("https://gateway.keplux.dev/api/app11/apps"),
            R"({"request":"https://gateway.keplux.dev/api/app11/apps","status":"prepared"})");
}

TEST(PendingMarker, PerContextWriteAndClear) {
  TempTree tree;
  StoragePaths paths = tree.paths();
  // Before any write the marker reads as absent, and clearing an absent marker still succeeds.
  EXPECT_FALSE(*pending_marker_present(paths, "named-a"));
  EXPECT_TRUE(clear_pending_marker(paths, "named-a"));

  ASSERT_TRUE(write_pending_marker(paths, "named-a", pending_marker_creating()));
  // The marker is pending-app-CONTEXT.json, two-space indented, ending in a newline.
  EXPECT_EQ(read_file(paths.data_dir / "pending-app-named-a.json"),
            "{\n  \"status\": \"creating\"\n}\n");
  EXPECT_TRUE(*pending_marker_present(paths, "named-a"));
  EXPECT_FALSE(*pending_marker_present(paths, "named-b"));

  // A second write replaces the creating marker; the saved marker's keys come out sorted.
  ASSERT_TRUE(write_pending_marker(
      paths, "named-a", pending_marker_saved("abcdefghijkl", "https://gateway.keplux.dev/")));
  EXPECT_EQ(read_file(paths.data_dir / "pending-app-named-a.json"),
            "{\n  \"appId\": \"abcdefghijkl\",\n  \"baseUrl\": \"https://gateway.keplux.dev/\",\n"
            "  \"status\": \"saved\"\n}\n");

  ASSERT_TRUE(clear_pending_marker(paths, "named-a"));
  EXPECT_FALSE(*pending_marker_present(paths, "named-a"));
  EXPECT_TRUE(list_dir(paths.data_dir).empty());
}

TEST(PendingMarker, UnreadableMarkerIsAnErrorNotAbsence) {
  TempTree tree;
  StoragePaths paths = tree.paths();
  auto file = paths.data_dir / "pending-app-named-a.json";
  // A present but unparseable marker is an error, so a damaged file is never taken for no marker.
  test::write_file(file, "{not json");
  auto present = pending_marker_present(paths, "named-a");
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error(),
            "Private storage is not valid JSON; it was not overwritten: " + file.string());

  test::write_file(file, "{}", 0644);
  present = pending_marker_present(paths, "named-a");
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error(),
            "Private files must be regular, owned by you, unlinked elsewhere, and mode 600: " +
                file.string());
  // A context holding dots and a slash is refused.
  EXPECT_FALSE(pending_marker_present(paths, "../x"));
}

TEST(Checkpoint, NamesAre64HexDigits) {
  TempTree tree;
  StoragePaths paths = tree.paths();
  // Each name misses the rule one way: too short, too long, a non-hex character, empty, or a
  // slash.
  const std::string bad[] = {std::string(63, 'a'), std::string(65, 'a'),
                             std::string(63, 'a') + "g", "", std::string(62, 'a') + "/x"};
  for (const auto& name : bad) {
    auto read = read_checkpoint(paths, name);
    auto written = write_checkpoint(paths, name, json::object());
    auto removed = remove_checkpoint(paths, name);
    // All three calls refuse with the same message and write nothing.
    ASSERT_FALSE(read || written || removed) << name;
    for (const auto& error : {read.error(), written.error(), removed.error()}) {
      EXPECT_EQ(error, "Invalid local upload checkpoint ID") << name;
    }
  }
  EXPECT_TRUE(list_dir(paths.data_dir).empty());
  // Uppercase hex is accepted and kept as given in publish-upload-ID.json.
  std::string mixed = std::string(32, 'F') + std::string(32, '0');
  ASSERT_TRUE(write_checkpoint(paths, mixed, json{{"offset", 0}}));
  EXPECT_EQ(list_dir(paths.data_dir), std::vector<std::string>{"publish-upload-" + mixed + ".json"});
}

TEST(Checkpoint, RoundTripAndRefusedRemoval) {
  TempTree tree;
  StoragePaths paths = tree.paths();
  // A missing checkpoint reads as empty, not as an error, and removing it succeeds.
  EXPECT_FALSE(*read_checkpoint(paths, kCheckpoint));
  EXPECT_TRUE(remove_checkpoint(paths, kCheckpoint));

  ASSERT_TRUE(write_checkpoint(paths, kCheckpoint, json{{"offset", 5}, {"uploadUrl", "u"}}));
  auto read = read_checkpoint(paths, kCheckpoint);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, (json{{"offset", 5}, {"uploadUrl", "u"}}));
  ASSERT_TRUE(remove_checkpoint(paths, kCheckpoint));
  EXPECT_TRUE(list_dir(paths.data_dir).empty());

  // An unsafe or unparseable checkpoint is reported and stays where it is.
  auto file = paths.data_dir / ("publish-upload-" + kCheckpoint + ".json");
  struct Case {
    const char* text;
    mode_t mode;
    std::string message;
  };
  // The first case passes parsing but fails the mode check; the second passes the mode check but
  // fails parsing.
  const Case cases[] = {
      {"{}", 0644,
       "Private files must be regular, owned by you, unlinked elsewhere, and mode 600: " +
           file.string()},
      {"{", 0600, "Private storage is not valid JSON; it was not overwritten: " + file.string()},
  };
  for (const auto& c : cases) {
    test::write_file(file, c.text, c.mode);
    std::string before = snapshot(file);
    auto removed = remove_checkpoint(paths, kCheckpoint);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), c.message);
    EXPECT_EQ(snapshot(file), before);
  }
}

}  // namespace
}  // namespace keplux
