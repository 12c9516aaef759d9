#include "platform/http/http_message.hpp"

#include <boost/beast/core/string.hpp>

namespace kiv {

void CancelToken::cancel() {
  if (cancelled_) return;
  // Set before the action runs, so a nested cancel() returns at once.
  cancelled_ = true;
  if (action_) action_();
}

std::optional<std::string> headerOf(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (boost::beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  return headerOf(headers, name);
}

}  // namespace kiv
