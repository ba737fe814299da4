/*
 * Carries the sandbox launch metadata from launcher to sandboxed child and checks it there.
 * bootstrap_json writes the namespaces, session and report as JSON with keys in insertion order;
 * parse_bootstrap reads that text back strictly, refusing any missing or mistyped member.
 * enter_sandboxed_run then compares the child's own mount, PID and user namespaces and the name of
 * PID 1 against the metadata, and only after that check passes installs the session context and
 * records the sandbox state.
 */
#include "sandbox/bootstrap.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <nlohmann/json.hpp>

#include "platform/utf8.h"
#include "store/session_context.h"

namespace keplux {
namespace {

constexpr std::string_view kInvalid = "Invalid sandbox launch metadata";
// 1 MiB (1,048,576 bytes); larger metadata is refused before parsing.
constexpr std::size_t kMaxBootstrap = 1 << 20;

using ordered = nlohmann::ordered_json;

ordered optional_text(const std::optional<std::string>& text) {
  return text ? ordered(*text) : ordered(nullptr);
}

// ordered_json keeps mode, active, available, grants and config in the order written.
ordered report_json(const Report& report) {
  ordered grants = ordered::array();
  for (const Grant& grant : report.grants) {
    grants.push_back(ordered{{"path", grant.path}, {"writable", grant.writable}});
  }
  return ordered{{"mode", std::string(sandbox_mode_text(report.mode))},
                 {"active", report.active},
                 {"available", report.available},
                 {"grants", std::move(grants)},
                 {"config", optional_text(report.config)}};
}

// Reads a text-or-null member; false when it is neither.
bool read_optional_text(const nlohmann::json& object, const char* key,
                        std::optional<std::string>& out) {
  // A missing key is an error, so config and session must be present even when null.
  auto it = object.find(key);
  if (it == object.end()) return false;
  if (it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_bool(const nlohmann::json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

std::optional<Report> report_from(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  Report report;
  auto mode = object.find("mode");
  if (mode == object.end() || !mode->is_string()) return std::nullopt;
  auto parsed = sandbox_mode_from_text(mode->get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  report.mode = *parsed;
  if (!read_bool(object, "active", report.active) ||
      !read_bool(object, "available", report.available) ||
      !read_optional_text(object, "config", report.config)) {
    return std::nullopt;
  }
  auto grants = object.find("grants");
  if (grants == object.end() || !grants->is_array()) return std::nullopt;
  for (const auto& item : *grants) {
    // item.end() is used as the missing-path value when the item isn't an object, because find is
    // only called on objects.
    auto path = item.is_object() ? item.find("path") : item.end();
    if (!item.is_object() || path == item.end() || !path->is_string()) return std::nullopt;
    Grant grant{path->get<std::string>(), false};
    if (!read_bool(item, "writable", grant.writable)) return std::nullopt;
    report.grants.push_back(std::move(grant));
  }
  return report;
}

// A small /proc text, or nothing.
std::optional<std::string> read_small_file(const char* path) {
  // One read of up to 256 bytes; the process name there is short and ends in a line feed, which
  // trim removes later.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[256];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string_view trim(std::string_view text) {
  // Space plus tab through carriage return: tab, line feed, vertical tab, form feed and carriage
  // return.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

Result<std::string> bootstrap_json(const Bootstrap& bootstrap) {
  try {
    ordered value{{"namespaces", bootstrap.namespaces},
                  {"session", optional_text(bootstrap.session)},
                  {"report", report_json(bootstrap.report)}};
    // dump throws when a string isn't valid UTF-8, which the catch turns into a failure.
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return fail("Couldn't prepare sandbox metadata");
  }
}

Result<Bootstrap> parse_bootstrap(std::string_view text) {
  if (text.size() > kMaxBootstrap || !is_valid_utf8(text)) return fail(std::string(kInvalid));
  // With exceptions off, bad JSON yields a discarded value instead of throwing.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return fail(std::string(kInvalid));
  Bootstrap bootstrap;
  auto namespaces = value.find("namespaces");
  if (namespaces == value.end() || !namespaces->is_array()) return fail(std::string(kInvalid));
  for (const auto& item : *namespaces) {
    if (!item.is_string()) return fail(std::string(kInvalid));
    bootstrap.namespaces.push_back(item.get<std::string>());
  }
  auto report = value.find("report");
  // A missing report and an unreadable one both leave parsed empty and fail.
  std::optional<Report> parsed = report == value.end() ? std::nullopt : report_from(*report);
  if (!parsed || !read_optional_text(value, "session", bootstrap.session)) {
    return fail(std::string(kInvalid));
  }
  bootstrap.report = std::move(*parsed);
  return bootstrap;
}

Result<std::vector<std::string>> namespace_identities() {
  std::vector<std::string> out;
  for (const char* link : {"/proc/self/ns/mnt", "/proc/self/ns/pid", "/proc/self/ns/user"}) {
    std::array<char, 128> target{};
    ssize_t n = ::readlink(link, target.data(), target.size());
    // A link target that fills the whole buffer may have been cut short, so it is refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
      return fail("Couldn't inspect sandbox namespaces");
    }
    out.emplace_back(target.data(), static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> check_isolated(const Bootstrap& bootstrap, SandboxMode parsed_mode,
                            const std::vector<std::string>& own_namespaces,
                            std::string_view init_comm) {
  // Every condition must hold: an active report of the mode the child parsed, three namespaces on
  // each side, and PID 1 named bwrap.
  bool isolated = bootstrap.report.active && bootstrap.report.mode == parsed_mode &&
                  bootstrap.namespaces.size() == 3 && own_namespaces.size() == 3 &&
                  trim(init_comm) == "bwrap";
  // Compared by index, so the launcher must list its namespaces in the same mnt, pid, user order;
  // any one shared with the launcher fails.
  for (std::size_t i = 0; isolated && i < 3; ++i) {
    if (own_namespaces[i] == bootstrap.namespaces[i]) isolated = false;
  }
  if (!isolated) return fail(std::string(kUnverifiedBypass));
  return {};
}

Result<void> enter_sandboxed_run(std::string_view value, SandboxMode parsed_mode) {
  auto bootstrap = parse_bootstrap(value);
  if (!bootstrap) return fail(bootstrap.error());
  auto own = namespace_identities();
  if (!own) return fail(own.error());
  // An unreadable /proc/1/comm can only mean we are not where the launcher put us.
  std::string init_comm = read_small_file("/proc/1/comm").value_or("");
  if (auto ok = check_isolated(*bootstrap, parsed_mode, *own, init_comm); !ok) return ok;
  // The session context is installed only after isolation was confirmed.
  if (auto ok = install_inherited_context(bootstrap->session); !ok) return ok;
  return record_sandbox_state(std::move(bootstrap->report));
}

}  // namespace keplux
