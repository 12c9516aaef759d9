#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv {

// A parsed absolute or relative URL. Parsing is lenient and never throws: it
// takes what browsers write (such as "?ids[]=1&q=a|b" or a stray "%") and keeps
// path, query and fragment as written; only what does not parse gives nothing.
struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case, brackets removed from IPv6
  std::string port;    // empty when the URL names none
  std::string path;
  std::string query;  // without "?"
  std::string fragment;
  bool hasQuery = false;
  bool hasFragment = false;

  static std::optional<Url> parse(std::string_view text);

  // Port as a number: the URL's own, else 443 for https/wss and 80 otherwise.
  unsigned short effectivePort() const;
  bool isSecure() const;       // https or wss
  std::string origin() const;  // scheme://host[:port]
  std::string target() const;  // path (at least "/") and query: the request line's target
  std::string toString() const;

  // Query parameters decoded, in order.
  std::vector<std::pair<std::string, std::string>> queryParams() const;
  void setQueryParams(const std::vector<std::pair<std::string, std::string>>& params);

  // The URL that `reference` names when read relative to this one.
  std::optional<Url> resolve(std::string_view reference) const;
};

bool isIpLiteral(std::string_view host);
// Exactly a dotted-quad IPv4 address, nothing before or after it.
bool isIpv4Literal(std::string_view text);
// Letters, digits, hyphens and dots only, and not empty: nothing that could
// carry more into a command-line list of names (a comma, a space).
bool isPlainHostName(std::string_view host);
// The path of a URL in lower case; empty when the text does not parse.
std::string lowerPathOf(std::string_view url);

}  // namespace kiv
