/*
 * Wraps nlohmann::json so that malformed text and invalid UTF-8 are handled without exceptions.
 */
#include "base/json.hpp"

namespace kiv {

std::optional<Json> parseJson(std::string_view text) {
  // With `false`, a parse error yields a discarded value.
  auto value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string toJsonText(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string jsonAsText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return toJsonText(value);
}

}  // namespace kiv
