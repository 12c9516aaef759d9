#pragma once

#include <chrono>
#include <optional>

#include "platform/http/http_message.hpp"

namespace kiv {

// How long a stored answer may be handed out again without asking the site,
// counted from its arrival: max-age less the Age it came with, else Expires
// against its Date. None when it names no lifetime; zero or less when it must
// be asked again at once.
std::optional<std::chrono::seconds> explicitFreshness(const HeaderList& headers);

// Seconds since the epoch of an HTTP date (IMF-fixdate); none when unreadable.
std::optional<long long> parseHttpDate(const std::string& text);

}  // namespace kiv
