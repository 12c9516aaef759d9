#include "base/url.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url.hpp>

#include "base/text.hpp"

namespace kiv {
namespace urls = boost::urls;

namespace {

Url fromView(const urls::url_view& view) {
  Url url;
  url.scheme = toLower(std::string(view.scheme()));
  std::string host = view.host();
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  url.host = toLower(host);
  url.port = std::string(view.port());
  url.path = std::string(view.encoded_path());
  url.query = std::string(view.encoded_query());
  url.hasQuery = view.has_query();
  url.fragment = std::string(view.encoded_fragment());
  url.hasFragment = view.has_fragment();
  return url;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  std::string trimmed = trim(text);  // the parsed view points into it
  auto parsed = urls::parse_uri_reference(trimmed);
  if (!parsed) return std::nullopt;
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

bool Url::isSecure() const { return scheme == "https" || scheme == "wss"; }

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
  for (auto param : urls::params_encoded_view(query)) {
    params.emplace_back(param.key.decode(plusIsSpace),
                        param.has_value ? param.value.decode(plusIsSpace) : "");
  }
  return params;
}

void Url::setQueryParams(const std::vector<std::pair<std::string, std::string>>& params) {
  urls::url scratch;
  for (auto& [key, value] : params) scratch.params().append({key, value});
  query = std::string(scratch.encoded_query());
  hasQuery = true;
}

std::optional<Url> Url::resolve(std::string_view reference) const {
  std::string baseText = toString();
  std::string referenceText = trim(reference);
  auto base = urls::parse_uri(baseText);
  auto ref = urls::parse_uri_reference(referenceText);
  if (!base || !ref) return std::nullopt;
  urls::url out;
  if (!urls::resolve(*base, *ref, out)) return std::nullopt;
  return fromView(out);
}

bool isIpLiteral(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

bool isIpv4Literal(std::string_view text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address_v4(text, ec);
  return !ec;
}

std::string lowerPathOf(std::string_view url) {
  auto parsed = Url::parse(url);
  return parsed ? toLower(parsed->path) : std::string();
}

}  // namespace kiv
