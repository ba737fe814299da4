/*
 * Decides whether a relayed request may be answered and which route answers it. The raw target is
 * checked first and refused with 400. Its part before the first '?' is then percent-decoded and
 * checked again, refused with 403, so an encoded '%', '\\', control character or dot segment is
 * caught too. The first route in list order that covers the path is chosen, or 404 if none does.
 * The result points into the caller's route vector.
 */
#include "origin/screening.h"

#include "platform/url.h"
#include "platform/utf8.h"

namespace keplux {
namespace {

constexpr std::size_t kMaxTargetBytes = 8192;

bool has_control_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = next_code_point(text, pos);
    // A code point that next_code_point can't produce counts as a control character, so a bad byte
    // sequence is refused as well.
    if (!c || is_control_code_point(*c)) return true;
  }
  return false;
}

bool has_dot_segment(std::string_view path) {
  std::size_t start = 0;
  // Using <= checks the empty segment after a trailing '/' too; "/a/.." splits into "", "a" and
  // "..".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::expected<ScreenedRequest, OriginResponse> screen_request(const RelayEvent& event,
                                                              const std::vector<Route>& routes) {
  auto refuse = [](std::uint16_t status, std::string_view message) {
    return std::unexpected(error_response(status, message));
  };
  if (!event.url) return refuse(400, "Invalid request.");
  const std::string& target = *event.url;
  if (target.size() > kMaxTargetBytes || !target.starts_with('/') ||
      target.find_first_of("#\\") != std::string::npos || has_control_character(target)) {
    return refuse(400, "Invalid request path.");
  }

  ScreenedRequest screened;
  const std::size_t question = target.find('?');
  if (question != std::string::npos) screened.query = target.substr(question + 1);
  screened.path = percent_decode(std::string_view(target).substr(0, question));
  if (!is_valid_utf8(screened.path)) return refuse(400, "Invalid request path.");
  const std::string& path = screened.path;
  if (path.find_first_of("%\\") != std::string::npos || has_control_character(path) ||
      has_dot_segment(path) || is_reserved_path(path)) {
    return refuse(403, "That path isn't available.");
  }

  for (const Route& route : routes) {
    if (route_covers(path, route.prefix)) {
      screened.route = &route;
      break;
    }
  }
  if (screened.route == nullptr) return refuse(404, "Not found.");
  std::string_view rest = path;
  // A "/" prefix is left in place so the path's own leading slash falls to the loop below;
  // "/tools/a" under "/tools" leaves "/a", then "a".
  if (screened.route->prefix != "/") rest.remove_prefix(screened.route->prefix.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  screened.remainder = rest;

  if (event.method) screened.method = *event.method;
  return screened;
}

}  // namespace keplux
