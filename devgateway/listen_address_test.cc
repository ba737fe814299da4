#include "listen_address.h"

#include <gtest/gtest.h>

namespace keplux::devgw {
namespace {

TEST(ListenAddress, AcceptsLoopbackOnly) {
  struct Case {
    const char* text;
    const char* host;  // null: refused
    int port;
    const char* message;
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1", 0, nullptr},
      {"127.0.0.1:8642", "127.0.0.1", 8642, nullptr},
      {"127.9.8.7:65535", "127.9.8.7", 65535, nullptr},
      {"localhost:80", "127.0.0.1", 80, nullptr},
      {"[::1]:9000", "::1", 9000, nullptr},
      {"0.0.0.0:8642", nullptr, 0,
       "Refusing to listen on 0.0.0.0: the development gateway binds loopback addresses only "
       "(127.0.0.0/8 or ::1)"},
      {"192.168.1.5:80", nullptr, 0,
       "Refusing to listen on 192.168.1.5: the development gateway binds loopback addresses only "
       "(127.0.0.0/8 or ::1)"},
      {"[::]:80", nullptr, 0,
       "Refusing to listen on ::: the development gateway binds loopback addresses only "
       "(127.0.0.0/8 or ::1)"},
      {"example.com:80", nullptr, 0,
       "Refusing to listen on example.com: the development gateway binds loopback addresses only "
       "(127.0.0.0/8 or ::1)"},
      {"127.0.0.1:65536", nullptr, 0, "The port must be 0 to 65535"},
      {"127.0.0.1", nullptr, 0, "Use --listen 127.0.0.1:PORT (or [::1]:PORT)"},
      {"127.0.0.1:", nullptr, 0, "Use --listen 127.0.0.1:PORT (or [::1]:PORT)"},
      {"127.0.0.1:8a", nullptr, 0, "Use --listen 127.0.0.1:PORT (or [::1]:PORT)"},
      {"127.1:80", nullptr, 0,
       "Refusing to listen on 127.1: the development gateway binds loopback addresses only "
       "(127.0.0.0/8 or ::1)"},
      {"[::1]80", nullptr, 0, "Use --listen 127.0.0.1:PORT (or [::1]:PORT)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ListenAddress> r = parse_listen_address(c.text);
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

TEST(ListenAddress, BaseUrlBracketsIpv6) {
  EXPECT_EQ(base_url_for({"127.0.0.1", 0}, 43125), "http://127.0.0.1:43125/");
  EXPECT_EQ(base_url_for({"::1", 0}, 43125), "http://[::1]:43125/");
}

}  // namespace
}  // namespace keplux::devgw
