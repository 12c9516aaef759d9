/*
 * Turns one Set-Cookie header value into a SetCookie. parseSetCookie takes the name and value from
 * the text before the first ";", sets the default path, then walks the attributes in order, so a
 * later usable one replaces an earlier one. Expires goes through parseCookieDate, which sorts the
 * tokens of a loosely written date into time, day, month and year. Max-Age goes through
 * maxAgeExpiry and is held back until the walk ends. A malformed date or Max-Age is skipped and
 * does not fail the header.
 */
#include "alidns/webview_set_cookie.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>

#include "base/text.hpp"
#include "base/url.hpp"

namespace kiv {
namespace {

// An expiry in the past deletes the cookie. The epoch itself, the classic
// deletion date, must not become 0: the cookie store reads 0 as "no expiry".
constexpr double kLongAgo = 1;

// ":" (0x3A) lies in the gap between two ranges, so "08:49:37" stays one token, while "-" splits
// "06-Nov-94" into three.
bool isDelimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) ||
         (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// The cast is needed because isdigit is undefined for a negative char, which a non-ASCII byte can
// be.
std::size_t leadingDigits(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  return digits;
}

// The number in the first `min` to `max` digits of `text`, when no further digit follows.
std::optional<int> leadingNumber(std::string_view text, std::size_t min, std::size_t max) {
  auto digits = leadingDigits(text);
  if (digits < min || digits > max) return std::nullopt;
  // The callers here allow one to four digits, so stoi can neither overflow nor find nothing to
  // read.
  return std::stoi(std::string(text.substr(0, digits)));
}

// hms-time: three fields of one or two digits, separated by ":"; anything may follow.
std::optional<std::array<int, 3>> timeOf(std::string_view token) {
  std::array<int, 3> fields{};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto field = leadingNumber(token, 1, 2);
    if (!field) return std::nullopt;
    fields[i] = *field;
    // leadingNumber only looks, so the digits are dropped here: "08:49:37" becomes ":49:37", and
    // the step past the colon leaves "49:37".
    token.remove_prefix(leadingDigits(token));
    if (i + 1 < fields.size()) {
      if (token.empty() || token[0] != ':') return std::nullopt;
      token.remove_prefix(1);
    }
  }
  // Ranges are not checked here: "99:99:99" passes, and parseCookieDate turns it down.
  return fields;
}

std::optional<unsigned> monthOf(std::string_view token) {
  static constexpr std::array kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                      "jul", "aug", "sep", "oct", "nov", "dec"};
  if (token.size() < 3) return std::nullopt;
  // Only the first three letters count, in any case, so "November" gives 11 just as "nov" does.
  auto prefix = toLower(token.substr(0, 3));
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (prefix == kMonths[i]) return i + 1;
  }
  return std::nullopt;
}

// The default path of RFC 6265, section 5.1.4.
std::string defaultPath(std::string_view url) {
  auto parsed = Url::parse(url);
  std::string path = parsed ? parsed->path : std::string();
  if (path.empty() || path[0] != '/') return "/";
  auto last = path.rfind('/');
  // "/shop/cart/view" gives "/shop/cart". In "/shop" the only slash is the first, and cutting
  // there would leave an empty path.
  return last == 0 ? std::string("/") : path.substr(0, last);
}

// Max-Age as an expiry: that many seconds after `now`; none or less is long ago.
std::optional<double> maxAgeExpiry(std::string_view value,
                                   std::chrono::system_clock::time_point now) {
  bool negative = !value.empty() && value[0] == '-';
  auto digits = value.substr(negative ? 1 : 0);
  // A lone "-", "+5" or "5x" gives nothing, and the caller then keeps any earlier Max-Age.
  if (digits.empty() || leadingDigits(digits) != digits.size()) return std::nullopt;
  if (negative) return kLongAgo;
  // More than 15 digits count as 1e15 seconds, since stod throws on a number beyond the range of a
  // double.
  double delta = digits.size() > 15 ? 1e15 : std::stod(std::string(digits));
  if (delta <= 0) return kLongAgo;
  return std::chrono::duration<double>(now.time_since_epoch()).count() + delta;
}

// Compares without regard to case but returns the spelling in `names`: "lax" gives "Lax". No match
// gives an empty string.
std::string canonical(std::string_view value, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (toLower(value) == toLower(name)) return name;
  }
  return {};
}

}  // namespace

std::optional<double> parseCookieDate(std::string_view text) {
  std::optional<std::array<int, 3>> time;
  std::optional<int> day;
  std::optional<unsigned> month;
  std::optional<int> year;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && isDelimiter(text[at])) ++at;
    auto end = at;
    while (end < text.size() && !isDelimiter(text[end])) ++end;
    auto token = text.substr(at, end - at);
    at = end;
    if (token.empty()) continue;
    // A token goes to the first field that is still empty and that it fits, so the order of these
    // tests matters. In "Sun, 06 Nov 1994 08:49:37 GMT", "06" becomes the day, "1994" has too many
    // digits for a day and ends up as the year, and "Sun" and "GMT" fit nothing.
    if (!time && (time = timeOf(token))) continue;
    if (!day && (day = leadingNumber(token, 1, 2))) continue;
    if (!month && (month = monthOf(token))) continue;
    if (!year) year = leadingNumber(token, 2, 4);
  }
  if (!time || !day || !month || !year) return std::nullopt;
  // Two-digit years are widened: 94 becomes 1994 and 69 becomes 2069.
  if (*year >= 70 && *year <= 99) *year += 1900;
  if (*year >= 0 && *year <= 69) *year += 2000;
  auto [hour, minute, second] = *time;
  if (*year < 1601 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  // Catches a day the month does not have, such as 0 or 31 February.
  if (!date.ok()) return std::nullopt;
  auto seconds = std::chrono::sys_days(date).time_since_epoch() + std::chrono::hours(hour) +
                 std::chrono::minutes(minute) + std::chrono::seconds(second);
  return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(seconds).count());
}

std::optional<SetCookie> parseSetCookie(std::string_view header, std::string_view url,
                                        std::chrono::system_clock::time_point now) {
  auto semicolon = header.find(';');
  auto pair = header.substr(0, semicolon);
  SetCookie cookie;
  // Without "=" the text is a value with no name, as Chromium reads it.
  if (auto equals = pair.find('='); equals != std::string_view::npos) {
    cookie.name = trim(pair.substr(0, equals));
    cookie.value = trim(pair.substr(equals + 1));
  } else {
    cookie.value = trim(pair);
  }
  // "=" or "; Secure" carries neither name nor value, so there is no cookie to return.
  if (cookie.name.empty() && cookie.value.empty()) return std::nullopt;
  cookie.path = defaultPath(url);
  std::optional<double> maxAge;
  auto attributes =
      semicolon == std::string_view::npos ? std::string_view() : header.substr(semicolon + 1);
  while (!attributes.empty()) {
    auto next = attributes.find(';');
    auto attribute = attributes.substr(0, next);
    attributes = next == std::string_view::npos ? std::string_view() : attributes.substr(next + 1);
    auto equals = attribute.find('=');
    auto name = toLower(trim(attribute.substr(0, equals)));
    auto value =
        equals == std::string_view::npos ? std::string() : trim(attribute.substr(equals + 1));
    if (name == "expires") {
      // A date that does not parse leaves the expiry as it was.
      if (auto date = parseCookieDate(value)) cookie.expires = std::max(*date, kLongAgo);
    } else if (name == "max-age") {
      if (auto expiry = maxAgeExpiry(value, now)) maxAge = expiry;
    } else if (name == "domain") {
      if (!value.empty()) cookie.domain = toLower(value[0] == '.' ? value.substr(1) : value);
    } else if (name == "path") {
      // A value without a leading "/" leaves the path as it stands.
      if (!value.empty() && value[0] == '/') cookie.path = value;
    } else if (name == "secure") {
      cookie.secure = true;
    } else if (name == "httponly") {
      cookie.httpOnly = true;
    } else if (name == "samesite") {
      // An unknown value empties the field, even after an earlier valid SameSite.
      cookie.sameSite = canonical(value, {"Strict", "Lax", "None"});
    } else if (name == "priority") {
      cookie.priority = canonical(value, {"Low", "Medium", "High"});
    }
  }
  if (maxAge) cookie.expires = maxAge;  // Max-Age wins over Expires, wherever it stands
  return cookie;
}

}  // namespace kiv
