#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/http/http_message.hpp"

namespace kiv {

// Where a request stands to the page that makes it, as its Sec-Fetch-*
// headers tell: "same-origin", "same-site" or "cross-site"; "cors",
// "no-cors" or "websocket"; "empty", "image" or "websocket".
struct FetchMetadata {
  std::string site;
  std::string mode;
  std::string dest;
};

// What Chromium says of itself on each request (its user agent, client hints
// and languages), learnt from the requests it makes, so that the shell's own
// requests for the page say the same: a site's firewall sees one browser.
class BrowserIdentity {
 public:
  static BrowserIdentity& instance();

  // Keeps what the request Chromium made says of the browser.
  void learnFrom(const HeaderList& headers);
  // The page's navigator.languages, which Chromium's Accept-Language is made of
  // (Fetch does not show that header: the network stack adds it).
  void learnLanguages(const std::vector<std::string>& languages);
  bool knowsLanguages() const;
  // Chromium's Accept-Language for a language list: each after the first
  // weighed 0.1 less, down to 0.1.
  static std::string acceptLanguageOf(const std::vector<std::string>& languages);
  // The headers, with the browser's and the Sec-Fetch-* ones added where they have none of their
  // own.
  HeaderList completed(HeaderList headers, const FetchMetadata& fetch) const;

  // What Chromium's own WebSocket handshake says of it: its user agent and languages.
  HeaderList forWebSocket() const;

  // How `url` stands to the page at `pageUrl`.
  static std::string siteRelation(const std::string& url, const std::string& pageUrl);

 private:
  mutable std::mutex mutex_;
  HeaderList known_;
  std::string acceptLanguage_;
};

}  // namespace kiv
