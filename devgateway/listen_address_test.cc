/*
 * Runs parse_listen_address on accepted and refused inputs, comparing either the host and port or
 * the exact message, and checks that base_url_for brackets IPv6.
 */
#include "listen_address.h"

#include <gtest/gtest.h>

namespace keplux::devgw {
namespace {

TEST(ListenAddress, AcceptsLoopbackOnly) {
  struct Case {
    const char* text;
    // A null host means the case expects a failure carrying message.
    const char* host;  // null: refused
    int port;
    const char* message;
  };
  // Syntax errors give the usage text, valid addresses that aren't the canonical loopback name
  // their host, and an out-of-range port has its own message; "[::]:80" shows three colons because
  // the host "::" precedes the message's colon.
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1", 0, nullptr},
      {"127.0.0.1:8642", "127.0.0.1", 8642, nullptr},
      {"127.0.0.1:65535", "127.0.0.1", 65535, nullptr},
      {"[0:0::1]:9000", "::1", 9000, nullptr},
      // The command line sends keys only to these three names; an app created on any other
      // loopback address would be refused by it and left orphaned.
      {"127.0.0.2:8642", nullptr, 0,
       "Refusing to listen on 127.0.0.2: the development gateway binds only 127.0.0.1, ::1 or "
       "localhost"},
      {"127.9.8.7:80", nullptr, 0,
       "Refusing to listen on 127.9.8.7: the development gateway binds only 127.0.0.1, ::1 or "
       "localhost"},
      {"[::ffff:127.0.0.1]:80", nullptr, 0,
       "Refusing to listen on ::ffff:127.0.0.1: the development gateway binds only 127.0.0.1, ::1 "
       "or localhost"},
      {"localhost:80", "127.0.0.1", 80, nullptr},
      {"[::1]:9000", "::1", 9000, nullptr},
      {"0.0.0.0:8642", nullptr, 0,
       "Refusing to listen on 0.0.0.0: the development gateway binds only "
       "127.0.0.1, ::1 or localhost"},
      {"192.168.1.5:80", nullptr, 0,
       "Refusing to listen on 192.168.1.5: the development gateway binds only "
       "127.0.0.1, ::1 or localhost"},
      {"[::]:80", nullptr, 0,
       "Refusing to listen on ::: the development gateway binds only "
       "127.0.0.1, ::1 or localhost"},
      {"example.com:80", nullptr, 0,
       "Refusing to listen on example.com: the development gateway binds only "
       "127.0.0.1, ::1 or localhost"},
      {"127.0.0.1:65536", nullptr, 0, "The port must be 0 to 65535"},
      {"127.0.0.1", nullptr, 0, "Use --listen 127.0.0.1:PORT (or [::1]:PORT)"},
      {"127.0.0.1:", nullptr, 0, "Use --listen 127.0.0.1:PORT (or [::1]:PORT)"},
      {"127.0.0.1:8a", nullptr, 0, "Use --listen 127.0.0.1:PORT (or [::1]:PORT)"},
      {"127.1:80", nullptr, 0,
       "Refusing to listen on 127.1: the development gateway binds only "
       "127.0.0.1, ::1 or localhost"},
      {"[::1]80", nullptr, 0, "Use --listen 127.0.0.1:PORT (or [::1]:PORT)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ListenAddress> r = parse_listen_address(c.text);
    // ASSERT ends the case when the result is of the wrong kind, before host, port or the message
    // is read.
    if (c.host) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.message);
    }
  }
}

// The brackets depend only on the host; the port in the URL comes from the second argument, not
// from the address.
TEST(ListenAddress, BaseUrlBracketsIpv6) {
  EXPECT_EQ(base_url_for({"127.0.0.1", 0}, 43125), "http://127.0.0.1:43125/");
  EXPECT_EQ(base_url_for({"::1", 0}, 43125), "http://[::1]:43125/");
}

}  // namespace
}  // namespace keplux::devgw
