// What an `origin` command (or `app serve FOLDER`) asks for, as the command line gave it.
#pragma once

#include <string>
#include <variant>

namespace keplux {

namespace origin_action {
struct Add { std::string route; std::string target; };
struct Serve { std::string route; std::string folder; };
struct List {};
struct Remove { std::string rule_id; };
struct Run {};
struct AppServe { std::string folder; };
}  // namespace origin_action
using OriginAction = std::variant<origin_action::Add, origin_action::Serve, origin_action::List,
                                  origin_action::Remove, origin_action::Run,
                                  origin_action::AppServe>;

}  // namespace keplux
