/*
 * Tests proxy selection in two ways. A table of URLs and fake environments is run through
 * choose_proxy with a map-backed lookup. An end-to-end check then routes a real client request
 * through a local tinyproxy, and makes a second request that bypasses it via NO_PROXY.
 */
#include "http/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "http/client.h"
#include "support/scoped_env.h"
#include "support/scripted_server.h"
#include "support/tinyproxy.h"

namespace keplux {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ChooseProxy, FollowsTheUsualVariables) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* url;
    Env env;
    ProxyChoice expected;
  };
  const Case cases[] = {
      {"http://a.test/", {}, {"", ""}},
      {"http://a.test/", {{"HTTP_PROXY", "http://up:1"}}, {"http://up:1", ""}},
      {"http://a.test/", {{"http_proxy", "http://low:1"}}, {"http://low:1", ""}},
      {"http://a.test/", {{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:1"}},
       {"http://low:1", ""}},
      // An empty lower-case value doesn't hide a set upper-case one.
      {"http://a.test/", {{"http_proxy", ""}, {"HTTP_PROXY", "http://up:1"}}, {"http://up:1", ""}},
      // Each scheme has its own variable.
      {"https://a.test/", {{"HTTP_PROXY", "http://p:1"}}, {"", ""}},
      {"HTTPS://a.test/", {{"HTTPS_PROXY", "http://s:1"}}, {"http://s:1", ""}},
      {"https://a.test/", {{"https_proxy", "http://s:2"}, {"HTTPS_PROXY", "http://s:1"}},
       {"http://s:2", ""}},
      {"http://a.test/", {{"HTTPS_PROXY", "http://s:1"}}, {"", ""}},
      // ALL_PROXY is the fallback for both, behind the scheme's own.
      {"https://a.test/", {{"ALL_PROXY", "socks5://all:1"}}, {"socks5://all:1", ""}},
      {"http://a.test/", {{"all_proxy", "http://low:1"}, {"ALL_PROXY", "http://up:1"}},
       {"http://low:1", ""}},
      {"http://a.test/", {{"ALL_PROXY", "http://all:1"}, {"HTTP_PROXY", "http://p:1"}},
       {"http://p:1", ""}},
      // NO_PROXY is passed on for libcurl to match against the host.
      {"http://a.test/", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "a.test"}},
       {"http://p:1", "a.test"}},
      {"http://a.test/", {{"no_proxy", "low"}, {"NO_PROXY", "up"}}, {"", "low"}},
      // In a CGI environment HTTP_PROXY may come from a request header: not trusted.
      {"http://a.test/", {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://evil:1"}}, {"", ""}},
      {"http://a.test/", {{"REQUEST_METHOD", "GET"}, {"http_proxy", "http://ok:1"}},
       {"http://ok:1", ""}},
  };
  for (const Case& c : cases) {
    // The lookup answers from the case's map. A missing key gives null, like getenv for an unset
    // variable, while an empty string stays a set-but-empty value that choose_proxy must treat as
    // unset.
    auto lookup = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    // The failure message shows the URL and the lowest-sorting variable name in the map, which is
    // enough to tell the cases apart.
    EXPECT_EQ(choose_proxy(c.url, lookup), c.expected)
        << c.url << " " << (c.env.empty() ? "" : c.env.begin()->first);
  }
}

// A real proxy between the client and a scripted server.
TEST(ProxyRouting, UpperCaseHttpProxyIsHonouredAndNoProxyBypassesIt) {
  if (!test::TinyProxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
  test::TinyProxy proxy;
  test::ScriptedServer server(test::http_reply(200, "{}"));
  auto client = build_client(std::chrono::seconds(10));
  ASSERT_TRUE(client.has_value());

  struct Case {
    const char* no_proxy;
    bool through_proxy;
  };
  for (const Case& c : {Case{nullptr, true}, Case{"127.0.0.1", false}}) {
    // Declared inside the loop, so each case starts from a fresh ScopedEnv.
    test::ScopedEnv env;
    env.clear_proxies().set("HTTP_PROXY", proxy.url());
    if (c.no_proxy != nullptr) env.set("NO_PROXY", c.no_proxy);
    // Counting the requests before and after confirms that exactly one request reached the server
    // in this case, whichever path it took.
    const std::size_t before = server.requests().size();
    auto response = client->send({.url = server.url("api/")});
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, 200);
    ASSERT_EQ(server.requests().size(), before + 1);
    const std::string request = server.requests().back();
    // tinyproxy adds a Via header naming itself when it forwards a request. Finding that header in
    // what the server received shows the request passed through the proxy.
    const auto via = HasSubstr(std::string("\r\nVia: 1.1 ") + test::TinyProxy::kViaName);
    if (c.through_proxy) {
      EXPECT_THAT(request, via);
      // The proxy's log also records the forwarded URL, which is a second check independent of the
      // headers.
      EXPECT_THAT(proxy.log(), HasSubstr(server.url("api/")));
      // The client's own headers went through the proxy too.
      EXPECT_THAT(request, HasSubstr("\r\nUser-Agent: keplux-cli/0.1.0\r\n"));
    } else {
      EXPECT_THAT(request, Not(via));
    }
  }
}

}  // namespace
}  // namespace keplux
