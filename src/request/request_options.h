// The parsed arguments of `keplux request`.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base_url.h"

namespace keplux {

struct RequestOptions {
  std::string path;
  std::string method = "GET";
  bool method_given = false;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, values trimmed
  std::optional<std::string> data;
  std::optional<std::string> output;
  bool include = false;
  bool json = false;
  int max_time = 30;
  std::optional<std::string> app;
  std::optional<std::string> session;
  std::optional<BaseUrl> base_url;
};

}  // namespace keplux
