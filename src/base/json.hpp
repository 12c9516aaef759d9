#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

using Json = nlohmann::ordered_json;

// Parses JSON text; gives nothing when it does not parse.
std::optional<Json> parseJson(std::string_view text);

// Compact JSON text, member order kept, non-ASCII written as is; invalid UTF-8
// is replaced rather than thrown on.
std::string toJsonText(const Json& value);

// A JSON value as text the way a log line shows it: strings bare, null as "null".
std::string jsonAsText(const Json& value);

}  // namespace kiv
