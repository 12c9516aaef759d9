#include "base/url.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/url.hpp>
#include <cctype>

#include "base/text.hpp"

namespace kiv {
namespace urls = boost::urls;

namespace {

// The host as the rest of the program wants it: lower case, IPv6 without brackets.
template <class View>
std::string hostOf(const View& view) {
  std::string host = view.host();
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return toLower(host);
}

Url fromView(const urls::url_view& view) {
  Url url;
  url.scheme = toLower(std::string(view.scheme()));
  url.host = hostOf(view);
  url.port = std::string(view.port());
  url.path = std::string(view.encoded_path());
  url.query = std::string(view.encoded_query());
  url.hasQuery = view.has_query();
  url.fragment = std::string(view.encoded_fragment());
  url.hasFragment = view.has_fragment();
  return url;
}

bool isScheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

// Browsers leave characters in paths and queries that RFC 3986 does not allow
// ("ids[]=1", "a|b", "a^b", a "%" that starts no escape). Such a URL is split
// by the generic syntax, its host and port read strictly, and the rest kept as
// written, so that a request goes out exactly as the page made it.
std::optional<Url> parseLeniently(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;  // a browser would have escaped it
  }
  Url url;
  if (auto end = text.find_first_of(":/?#"); end != std::string_view::npos && text[end] == ':') {
    if (!isScheme(text.substr(0, end))) return std::nullopt;
    url.scheme = toLower(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (text.substr(0, 2) == "//") {
    text.remove_prefix(2);
    auto end = std::min(text.find_first_of("/?#"), text.size());
    auto authority = urls::parse_authority(text.substr(0, end));
    if (!authority) return std::nullopt;
    url.host = hostOf(*authority);
    url.port = std::string(authority->port());
    text.remove_prefix(end);
  }
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(text.substr(hash + 1));
    url.hasFragment = true;
    text = text.substr(0, hash);
  }
  if (auto question = text.find('?'); question != std::string_view::npos) {
    url.query = std::string(text.substr(question + 1));
    url.hasQuery = true;
    text = text.substr(0, question);
  }
  url.path = std::string(text);
  return url;
}

bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// The text in RFC 3986 form: each character outside `allowed`, and each "%"
// that starts no escape, percent-encoded; valid text comes back unchanged.
std::string strictForm(std::string_view text, const urls::grammar::lut_chars& allowed) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool escape = c == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2]);
    if (escape || (c != '%' && allowed(c))) {
      out += c;
    } else {
      auto byte = static_cast<unsigned char>(c);
      out += {'%', kDigits[byte >> 4], kDigits[byte & 15]};
    }
  }
  return out;
}

// RFC 3986 5.2.4.
std::string removeDotSegments(std::string_view input) {
  std::string output;
  while (!input.empty()) {
    if (input.substr(0, 3) == "../") {
      input.remove_prefix(3);
    } else if (input.substr(0, 2) == "./") {
      input.remove_prefix(2);
    } else if (input.substr(0, 3) == "/./") {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.substr(0, 4) == "/../" || input == "/..") {
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      auto cut = output.rfind('/');
      output.erase(cut == std::string::npos ? 0 : cut);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      auto next = input.find('/', 1);
      if (next == std::string_view::npos) next = input.size();
      output += input.substr(0, next);
      input.remove_prefix(next);
    }
  }
  return output;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  std::string trimmed = trim(text);  // the parsed view points into it
  auto parsed = urls::parse_uri_reference(trimmed);
  if (!parsed) return parseLeniently(trimmed);
  // Boost.URL reads "https://h:8x/" as host "h", port "8" and path "x/"; after
  // an authority a path must begin with "/", so such text does not parse.
  if (parsed->has_authority() && !parsed->encoded_path().empty() &&
      parsed->encoded_path().front() != '/') {
    return std::nullopt;
  }
  return fromView(*parsed);
}

unsigned short Url::effectivePort() const {
  if (!port.empty()) {
    try {
      auto value = std::stoul(port);
      if (value > 0 && value <= 65535) return static_cast<unsigned short>(value);
    } catch (...) {
    }
  }
  return isSecure() ? 443 : 80;
}

bool Url::isSecure() const {
  return scheme == "https" || scheme == "wss";
}

std::string Url::origin() const {
  std::string text = scheme + "://";
  text += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) text += ":" + port;
  return text;
}

std::string Url::target() const {
  std::string text = path.empty() ? "/" : path;
  if (hasQuery) text += "?" + query;
  return text;
}

std::string Url::toString() const {
  std::string text = scheme.empty() ? "" : origin();
  text += path;
  if (hasQuery) text += "?" + query;
  if (hasFragment) text += "#" + fragment;
  return text;
}

std::vector<std::pair<std::string, std::string>> Url::queryParams() const {
  std::vector<std::pair<std::string, std::string>> params;
  if (!hasQuery) return params;
  urls::encoding_opts plusIsSpace;
  plusIsSpace.space_as_plus = true;
  auto strict = strictForm(query, urls::pchars + '/' + '?');
  for (auto param : urls::params_encoded_view(strict)) {
    params.emplace_back(param.key.decode(plusIsSpace),
                        param.has_value ? param.value.decode(plusIsSpace) : "");
  }
  return params;
}

void Url::setQueryParams(const std::vector<std::pair<std::string, std::string>>& params) {
  // As Boost.URL's params().append writes them, except that a "+" is escaped:
  // queryParams() reads a bare one as a space, and so does a server.
  static constexpr auto kValueChars = urls::pchars + '/' + '?' - '&' - '+';
  static constexpr auto kKeyChars = kValueChars - '=';
  query.clear();
  for (const auto& [key, value] : params) {
    if (&key != &params.front().first) query += '&';
    query += urls::encode(key, kKeyChars);
    query += '=';
    query += urls::encode(value, kValueChars);
  }
  hasQuery = true;
}

// RFC 3986 5.2.2, on the parts as written, so that a lenient base or reference
// keeps its text.
std::optional<Url> Url::resolve(std::string_view reference) const {
  auto ref = Url::parse(reference);
  if (scheme.empty() || !ref) return std::nullopt;
  if (!ref->scheme.empty()) {
    ref->path = removeDotSegments(ref->path);
    return ref;
  }
  Url out = *ref;
  out.scheme = scheme;
  if (!ref->host.empty()) {
    out.path = removeDotSegments(ref->path);
    return out;
  }
  out.host = host;
  out.port = port;
  if (ref->path.empty()) {
    out.path = path;
    if (!ref->hasQuery) {
      out.query = query;
      out.hasQuery = hasQuery;
    }
  } else if (ref->path.front() == '/') {
    out.path = removeDotSegments(ref->path);
  } else {
    auto slash = path.rfind('/');
    std::string merged =
        slash == std::string::npos ? (host.empty() ? "" : "/") : path.substr(0, slash + 1);
    out.path = removeDotSegments(merged + ref->path);
  }
  return out;
}

namespace {

// Asio reads an address as a C string: a NUL would end it early and let
// whatever follows pass along with it.
bool hasNul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

}  // namespace

bool isIpLiteral(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec && !hasNul(host);
}

bool isIpv4Literal(std::string_view text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address_v4(text, ec);
  return !ec && !hasNul(text);
}

bool isPlainHostName(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.';
  });
}

std::string lowerPathOf(std::string_view url) {
  auto parsed = Url::parse(url);
  return parsed ? toLower(parsed->path) : std::string();
}

}  // namespace kiv
