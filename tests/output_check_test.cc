// End-to-end: the check every runner of the test harness applies to what a program prints. It
// must catch a management key whatever its shape and however the program was run, and the
// values `request` hid into a private capture.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "support/app_harness.h"
#include "support/background_program.h"
#include "support/files.h"
#include "support/output_secrets.h"
#include "support/scripted_server.h"
#include "support/stored_apps.h"

namespace keplux {
namespace {

using test::AppUser;
using test::RunResult;

constexpr char kShown[] = "secret was shown";
constexpr char kShaped[] = "shaped like a credential";

// A user whose saved app carries a key that looks like nothing in particular.
class OddKeyUser {
 public:
  static constexpr char kKey[] = "not-shaped-like-a-platform-key";

  OddKeyUser() {
    nlohmann::json reply = test::loopback_creation_reply("abcdefghij23", kKey);
    test::ScriptedServer server(test::http_reply(201, reply.dump()));
    RunResult created = user.run({"app", "new", "--session", "s", "--base-url", server.url()});
    EXPECT_EQ(created.status, 0) << created.err;
  }

  // Runs /bin/echo with `text` the way a test might, below every keplux-specific helper.
  RunResult echo(const std::string& text) {
    return test::run_program("/bin/echo", {text}, user.env());
  }

  AppUser user;
};

TEST(OutputCheck, CatchesKeysHoweverTheProgramRan) {
  OddKeyUser odd;
  const std::string shaped = "kpx01.abcdefghij23.0123456789012345678901234567890123456789abc";
  EXPECT_NONFATAL_FAILURE(odd.echo(std::string("a ") + OddKeyUser::kKey + " b"), kShown);
  EXPECT_NONFATAL_FAILURE(odd.echo(shaped), kShaped);
  EXPECT_NONFATAL_FAILURE(odd.echo("kpx01."), kShaped);
  EXPECT_NONFATAL_FAILURE(odd.echo("-----BEGIN PRIVATE KEY-----"), kShaped);
  EXPECT_NONFATAL_FAILURE(
      test::run_program("/bin/sh", {"-c", std::string("echo ") + OddKeyUser::kKey + " >&2"},
                        odd.user.env()),
      kShown);
  EXPECT_NONFATAL_FAILURE(
      {
        test::BackgroundProgram background("/bin/echo", {OddKeyUser::kKey}, odd.user.env());
        background.wait();
      },
      kShown);
  // Watched for without being read, then left to its destructor: checked all the same.
  EXPECT_NONFATAL_FAILURE(
      {
        test::BackgroundProgram background("/bin/echo", {shaped}, odd.user.env());
        EXPECT_TRUE(background.wait_for_out("kpx01."));
      },
      kShaped);
  // Ordinary output passes.
  EXPECT_EQ(odd.echo("kpx01 is a prefix, not a key").status, 0);
}

TEST(OutputCheck, CatchesWatchedSecretsAndHonoursTheNamedOptOut) {
  AppUser user;
  test::watch_secret("planted-webhook-secret");
  EXPECT_NONFATAL_FAILURE(test::run_program("/bin/echo", {"planted-webhook-secret"}, user.env()),
                          kShown);
  {
    test::SecretsShownOnPurpose allowed("this test prints one on purpose");
    EXPECT_EQ(test::run_program("/bin/echo", {"planted-webhook-secret kpx01."}, user.env()).status,
              0);
  }
  EXPECT_NONFATAL_FAILURE(test::run_program("/bin/echo", {"planted-webhook-secret"}, user.env()),
                          kShown);
}

TEST(OutputCheck, CatchesWhatARequestHidIntoAPrivateCapture) {
  AppUser user;
  const auto dir = user.data_dir();
  std::filesystem::create_directories(dir);
  const nlohmann::json body = {{"appId", "abcdefghij23"},
                               {"signingSecret", "whsec_0123456789abcdef"},
                               {"hooks", {{{"url", "https://example.test/hook"},
                                           {"credentials", {{"user", "someone-private"}}}}}},
                               {"note", "ordinary words"}};
  const nlohmann::json capture = {
      {"bodyBase64", base64_encode(body.dump())},
      {"headers",
       {{{"name", "x-api-token"}, {"valueBase64", base64_encode("header-token-value")}},
        {{"name", "content-type"}, {"valueBase64", base64_encode("application/json")}}}},
      {"status", 200}};
  test::write_file(dir / "request-response-0123456789abcdef0123456789abcdef.json",
                   capture.dump());

  for (const std::string secret :
       {"whsec_0123456789abcdef", "someone-private", "header-token-value"}) {
    SCOPED_TRACE(secret);
    EXPECT_NONFATAL_FAILURE(test::run_program("/bin/echo", {secret}, user.env()), kShown);
  }
  // What the program showed of the same response is fine.
  RunResult shown = test::run_program(
      "/bin/echo", {"abcdefghij23 https://example.test/hook ordinary words application/json"},
      user.env());
  EXPECT_EQ(shown.status, 0);
}

}  // namespace
}  // namespace keplux
