/*
 * Runs request_target over production and development control URLs, checking the URL built for
 * each allowed path and the exact error for each refused one.
 */
#include "request/request_target.h"

#include <gtest/gtest.h>

namespace keplux {
namespace {

constexpr char kOutside[] = "Refusing to send the app key outside its validated app API";

// Turns an error into "error: " plus its message, so successes and failures compare as one string.
std::string target_of(std::string_view control, std::string_view path) {
  auto got = request_target(control, path);
  return got ? *got : "error: " + got.error();
}

TEST(RequestTarget, StaysInsideTheAppApi) {
  // The development control URL has a prefix before api/app11, so its API base is that prefix plus
  // api/.
  const std::string prod = "https://abcdefghij23.keplux.app/api/app11";
  const std::string dev = "http://127.0.0.1:8080/_keplux-dev/host/abcdefghij23.keplux.app/api/app11";
  const std::string dev_api = "http://127.0.0.1:8080/_keplux-dev/host/abcdefghij23.keplux.app/api/";
  // Among the cases, port 443 is dropped from the result, a query with %zz passes through
  // unchanged, and /api and /apix are refused because the base ends in a slash.
  struct Case {
    std::string control;
    std::string path;
    std::string want;
  } cases[] = {
      {prod, "/api/app11/capacity", "https://abcdefghij23.keplux.app/api/app11/capacity"},
      {prod, "/api/p10/x?b=%zz&c", "https://abcdefghij23.keplux.app/api/p10/x?b=%zz&c"},
      {prod, "/api/", "https://abcdefghij23.keplux.app/api/"},
      {prod, "https://abcdefghij23.keplux.app/api/x", "https://abcdefghij23.keplux.app/api/x"},
      {prod, "https://abcdefghij23.keplux.app:443/api/x", "https://abcdefghij23.keplux.app/api/x"},
      // As in a browser, slashes after the scheme are skipped before the host.
      {prod, "https:///abcdefghij23.keplux.app/api/x", "https://abcdefghij23.keplux.app/api/x"},
      {prod, "https:///other.keplux.app/api/x", std::string("error: ") + kOutside},
      // The development prefix is kept for paths, and required of URLs.
      {dev, "/api/x?y=1", dev_api + "x?y=1"},
      {dev, dev_api + "x", dev_api + "x"},
      {dev, "http://127.0.0.1:8080/api/x", std::string("error: ") + kOutside},
      {dev, "http://localhost:8080/_keplux-dev/host/abcdefghij23.keplux.app/api/x",
       std::string("error: ") + kOutside},
      {prod, "/other", "error: Authenticated requests must stay under the app's /api/ routes"},
      {prod, "/api", "error: Authenticated requests must stay under the app's /api/ routes"},
      {prod, "https://other.keplux.app/api/x", std::string("error: ") + kOutside},
      {prod, "http://abcdefghij23.keplux.app/api/x", std::string("error: ") + kOutside},
      {prod, "https://abcdefghij23.keplux.app:8443/api/x", std::string("error: ") + kOutside},
      {prod, "https://me:pw@abcdefghij23.keplux.app/api/x", std::string("error: ") + kOutside},
      {prod, "https://abcdefghij23.keplux.app/apix", std::string("error: ") + kOutside},
      {prod, "https://abcdefghij23.keplux.app/", std::string("error: ") + kOutside},
      {prod, "https://[::1/api/x", "error: Invalid app API URL"},
      {"not a url", "/api/x", "error: Invalid app control URL"},
      {"https://abcdefghij23.keplux.app/api/app12", "/api/x", "error: Invalid app control path"},
  };
  // The control and path are streamed into the message so a failing case names itself.
  for (const Case& c : cases) {
    EXPECT_EQ(target_of(c.control, c.path), c.want) << c.control << " " << c.path;
  }
}

}  // namespace
}  // namespace keplux
