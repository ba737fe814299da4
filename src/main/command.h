// The parsed command line: exactly one command with its options.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "app/app_options.h"
#include "origin/origin_action.h"
#include "platform/base_url.h"
#include "request/request_options.h"

namespace keplux {

namespace command {
// Each struct here is one alternative of Command below, and all nineteen are listed there; the
// field-less ones are told apart by type alone.
struct Request { RequestOptions options; };
struct Welcome {};
struct Help {};
struct Version {};
// json defaults to false, as it does in Health and SandboxStatus.
struct Catalog { bool json = false; };
// Health holds its own BaseUrl beside json, unlike the App commands, which hold AppOptions.
struct Health { BaseUrl base_url; bool json = false; };
struct AppNew { AppOptions options; };
struct AppInfo { AppOptions options; };
struct AppUse { AppOptions options; };
struct AppUnselect { AppOptions options; };
struct AppExpires { AppOptions options; std::optional<std::string> lifetime; };  // absent: never
// path has no default, while chunks defaults to false.
struct AppPublish { AppOptions options; std::string path; bool chunks = false; };
struct AppList { AppOptions options; };
// field picks the label that text applies to; text may be absent.
struct AppLabel { AppOptions options; LabelField field; std::optional<std::string> text; };
// Origin pairs an OriginAction with the same AppOptions that the App commands carry.
struct Origin { OriginAction action; AppOptions options; };
struct RequestHelp {};
struct Tui { AppOptions options; };
struct TuiHelp {};
struct SandboxStatus { bool json = false; };
}  // namespace command

using Command = std::variant<command::Request, command::Welcome, command::Help, command::Version,
                             command::Catalog, command::Health, command::AppNew, command::AppInfo,
                             command::AppUse, command::AppUnselect, command::AppExpires,
                             command::AppPublish, command::AppList, command::AppLabel,
                             command::Origin, command::RequestHelp, command::Tui,
                             command::TuiHelp, command::SandboxStatus>;

}  // namespace keplux
