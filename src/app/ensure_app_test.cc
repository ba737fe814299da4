#include "ensure_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/stored_apps.h"
#include "store/recovery.h"
#include "store/selection.h"
#include "support/scripted_server.h"

namespace keplux {
namespace {

using test::AppHome;
using test::http_reply;
using test::ScriptedServer;

AppOptions session_options(int port, std::string session = "dinner") {
  AppOptions options;
  options.base_url = *parse_base_url(test::gateway_url(port));
  options.session = std::move(session);
  return options;
}

TEST(EnsureApp, CreatesSavesAndSelectsWhenTheSessionHasNoApp) {
  AppHome home;
  ScriptedServer server(http_reply(201, test::loopback_creation_reply().dump()));
  CapturedConsole console;
  auto app = ensure_app(session_options(server.port()), /*allow_create=*/true, console);
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(*app, test::loopback_app(server.port()));
  EXPECT_EQ(read_selection(home.paths(), "named-dinner")->value_or(""), selection_key(*app));
  EXPECT_FALSE(*pending_marker_present(home.paths(), "named-dinner"));
  EXPECT_EQ(console.stdout_text + console.stderr_text, "");

  // The next run finds the selection and sends nothing.
  auto again = ensure_app(session_options(server.port()), true, console);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *app);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(EnsureApp, AnInterruptedCreationBlocksTheNextOne) {
  AppHome home;
  CapturedConsole console;
  {
    ScriptedServer failing(http_reply(503, "down"));
    auto first = ensure_app(session_options(failing.port()), true, console);
    ASSERT_FALSE(first);
    EXPECT_THAT(first.error(), ::testing::StartsWith("App creation returned HTTP 503. Creation "
                                                     "was not retried."));
  }
  EXPECT_TRUE(*pending_marker_present(home.paths(), "named-dinner"));

  ScriptedServer healthy(http_reply(201, test::loopback_creation_reply().dump()));
  auto second = ensure_app(session_options(healthy.port()), true, console);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            "An earlier automatic app creation didn't finish cleanly. Inspect the private "
            "recovery files, then use app use APP_ID --session NAME; a replacement was not "
            "created");
  EXPECT_EQ(healthy.connections(), 0);

  // Another session is not affected by this one's marker.
  EXPECT_TRUE(ensure_app(session_options(healthy.port(), "other"), true, console));
}

TEST(EnsureApp, ResolvesWithoutCreatingWhenCreationIsNotAllowed) {
  AppHome home;
  ScriptedServer server(http_reply(201, test::loopback_creation_reply().dump()));
  CapturedConsole console;
  AppOptions options = session_options(server.port());
  auto none = ensure_app(options, /*allow_create=*/false, console);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "No app selected here. Run keplux app new, or use keplux app info --app APP_ID "
            "(headless calls can also use --session NAME)");

  // Without a session, automatic creation asks for one.
  AppOptions headless;
  headless.base_url = options.base_url;
  auto refused = ensure_app(headless, true, console);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "For automatic app creation without a terminal, add --session NAME; or choose an "
            "existing --app APP_ID");
  EXPECT_EQ(server.connections(), 0);

  // --app never creates, and a saved record that fails the trust check is refused.
  StoredApp moved = test::loopback_app(server.port());
  moved.control = "https://abcdefghij23.keplux.app/api/app11";
  ASSERT_TRUE(add_app(home.paths(), moved));
  headless.app = "abcdefghij23";
  auto untrusted = ensure_app(headless, true, console);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), "Refusing to send the saved key to an untrusted control URL");
  EXPECT_EQ(server.connections(), 0);
}

}  // namespace
}  // namespace keplux
