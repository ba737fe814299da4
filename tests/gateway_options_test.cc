// keplux-dev-gateway keeps its own small parser; its manual page and usage come from the option
// table, so the two must agree on which options exist and which take a value.
#include <gtest/gtest.h>

#include "grammar/option_table.h"
#include "support/run_program.h"

namespace keplux {
namespace {

TEST(GatewayOptions, TableAndGatewayAgree) {
  test::RunResult usage = test::run_program(KEPLUX_DEV_GATEWAY, {"--help"}, {});
  ASSERT_EQ(usage.status, 0) << usage.err;

  for (const grammar::OptionInfo& option : grammar::gateway_options()) {
    SCOPED_TRACE(option.name);
    if (option.name != "--help" && option.name != "--version") {
      EXPECT_NE(usage.out.find(option.name), std::string::npos);
    }
    if (option.value == grammar::Value::None) continue;
    EXPECT_NE(usage.out.find(std::string(option.name) + " " + std::string(option.placeholder)),
              std::string::npos);
    // A value option given last is refused for its missing value, not as an unknown word.
    test::RunResult missing = test::run_program(KEPLUX_DEV_GATEWAY, {std::string(option.name)}, {});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, std::string(option.name) + " needs a value\n");
  }

  test::RunResult unknown = test::run_program(KEPLUX_DEV_GATEWAY, {"--no-such-option"}, {});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "Unknown option --no-such-option; try --help\n");
}

}  // namespace
}  // namespace keplux
