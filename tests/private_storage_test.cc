// End-to-end: private storage stays where it was checked. With the data root in a folder that
// others may write to, a directory swapped for a symbolic link while a command waits for the
// gateway must not receive the key the command saves afterwards.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/app_harness.h"
#include "support/scripted_server.h"
#include "support/stored_apps.h"

namespace keplux {
namespace {

using test::AppUser;
using test::RunResult;

constexpr auto kPatience = std::chrono::seconds(60);

const std::string kKey = "kpx01.abcdefghij23.0123456789012345678901234567890123456789abc";

std::string creation_reply() {
  return test::http_reply(201, test::loopback_creation_reply("abcdefghij23", kKey).dump());
}

// Every regular file below `dir` (not following links) whose bytes hold `text`.
std::vector<std::filesystem::path> files_holding(const std::filesystem::path& dir,
                                                 const std::string& text) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && test::read_file(it->path()).find(text) != std::string::npos) {
      found.push_back(it->path());
    }
  }
  return found;
}

TEST(PrivateStorage, AppNewKeepsTheKeyInTheDirectoryItChecked) {
  AppUser user;
  // XDG_DATA_HOME itself is world-writable and sticky, as /tmp is.
  const auto root = user.home().data();
  std::filesystem::permissions(root, std::filesystem::perms::all |
                                         std::filesystem::perms::sticky_bit);
  const auto data = user.data_dir();
  const auto original = root / "keplux-original";
  const auto elsewhere = user.home().root() / "elsewhere";
  std::filesystem::create_directory(elsewhere);

  // The gateway holds the creation reply until the test has swapped the data directory.
  std::promise<void> arrived;
  std::promise<void> swapped;
  auto swap_done = swapped.get_future().share();
  std::atomic<bool> announced = false;
  test::ScriptedServer server([&](const std::string& request) -> test::Reply {
    if (request.starts_with("POST ") && !announced.exchange(true)) {
      arrived.set_value();
      swap_done.wait_for(kPatience);
    }
    return creation_reply();
  });

  auto run = std::async(std::launch::async, [&] {
    return user.run({"app", "new", "--session", "s", "--base-url", server.url()});
  });
  auto request_seen = arrived.get_future();
  bool seen = request_seen.wait_for(kPatience) == std::future_status::ready;
  if (seen) {
    std::filesystem::rename(data, original);
    std::filesystem::create_directory_symlink(elsewhere, data);
  }
  swapped.set_value();
  RunResult r = run.get();
  ASSERT_TRUE(seen) << "the creation request never arrived: " << r.err;

  // Nothing at all went to the other folder, the key least of all.
  EXPECT_TRUE(files_holding(elsewhere, kKey).empty());
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));

  // Success means the key is saved where the command checked it; failure must say so.
  if (r.status == 0) {
    auto apps = nlohmann::json::parse(test::read_file(original / "apps.json"));
    const std::string entry = server.url() + "|abcdefghij23";
    EXPECT_EQ(apps["apps"][entry]["managementKey"], kKey) << apps.dump();
    EXPECT_NE(r.out.find("Management key saved on this device."), std::string::npos) << r.out;
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
}

}  // namespace
}  // namespace keplux
