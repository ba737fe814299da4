// End-to-end: `keplux health` against the local development gateway, as the demo runs it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/app_harness.h"

namespace keplux {
namespace {

using test::AppUser;
using test::DevGateway;
using test::RunResult;

// One gateway is checked twice: the text form holds a timing in milliseconds that varies, so only
// its start and end are fixed, while the JSON form is parsed and its fields compared.
TEST(DevGatewayHealth, HealthPassesInTextAndJson) {
  DevGateway gateway;
  AppUser user;
  // The checked URL is the gateway's base URL with api/ appended.
  std::string checked = gateway.url() + "api/";

  RunResult text = user.run({"health", "--base-url", gateway.url()});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("Keplux is within reach. (")) << text.out;
  EXPECT_TRUE(text.out.ends_with(" ms)\nPublic API responding at " + checked + "\n")) << text.out;
  EXPECT_EQ(text.err, "");

  RunResult json = user.run({"health", "--json", "--base-url", gateway.url()});
  EXPECT_EQ(json.status, 0) << json.err;
  nlohmann::json outcome = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(outcome.is_object()) << json.out;
  EXPECT_EQ(outcome["ok"], true);
  EXPECT_EQ(outcome["check"], "public-api");
  EXPECT_EQ(outcome["message"], "Keplux is within reach.");
  EXPECT_EQ(outcome["url"], checked);
}

}  // namespace
}  // namespace keplux
