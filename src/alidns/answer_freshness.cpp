#include "alidns/answer_freshness.hpp"

#include <locale.h>

#include <ctime>

#include "base/text.hpp"

namespace kiv {
namespace {

std::optional<long long> numberOf(std::string_view text) {
  try {
    std::size_t used = 0;
    auto value = std::stoll(std::string(text), &used);
    return used == text.size() ? std::optional(value) : std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<long long> maxAgeOf(const std::string& cacheControl) {
  for (const auto& directive : listItems(cacheControl)) {
    if (startsWith(directive, "max-age=")) return numberOf(trim(directive.substr(8)));
  }
  return std::nullopt;
}

}  // namespace

std::optional<long long> parseHttpDate(const std::string& text) {
  // The names of days and months are English whatever the user's locale, which
  // the toolkit makes the whole process's.
  static const locale_t posix = newlocale(LC_ALL_MASK, "C", locale_t{});
  std::tm parts{};
  const char* end = strptime_l(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts, posix);
  if (!end || *end != '\0') return std::nullopt;
  return static_cast<long long>(timegm(&parts));
}

std::optional<std::chrono::seconds> explicitFreshness(const HeaderList& headers) {
  auto age = numberOf(trim(headerOf(headers, "age").value_or("0"))).value_or(0);
  if (auto control = headerOf(headers, "cache-control")) {
    if (auto maxAge = maxAgeOf(*control)) return std::chrono::seconds(*maxAge - age);
  }
  auto expires = headerOf(headers, "expires");
  if (!expires) return std::nullopt;
  // An Expires that is no date ("0", say) means already expired.
  auto until = parseHttpDate(trim(*expires));
  auto date = parseHttpDate(trim(headerOf(headers, "date").value_or("")));
  if (!until) return std::chrono::seconds(0);
  auto now = date.value_or(static_cast<long long>(std::time(nullptr)));
  return std::chrono::seconds(*until - now - age);
}

}  // namespace kiv
