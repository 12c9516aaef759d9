#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace kiv {

class WebView;
class DnsService;

// Fetches a live match's detail in the application, picks the best answer among
// the match types, and posts it into the player frame of the site's player page.

// What a player page's URL ("/player/" and four numbers) says.
struct PlayerRouteParams {
  std::string mid;                          // the fourth number
  std::vector<std::string> typeCandidates;  // the match types to try, in order
};

// The best detail answer among the candidates, and the type that gave it.
struct BestMatchDetail {
  Json matchinfo;
  std::string type;
};

inline constexpr auto kMatchDetailReceiveTimeout = std::chrono::seconds(20);
inline constexpr auto kSecondPlayerPushDelay = std::chrono::milliseconds(1500);

std::optional<PlayerRouteParams> parsePlayerRoute(const std::optional<std::string>& url);
std::optional<std::string> parsePlayerMidFromUrl(const std::optional<std::string>& url);
bool isPlayerStreamPage(const std::optional<std::string>& url);

std::vector<std::string> _typeCandidatesFor(const std::string& mid,
                                            const std::optional<std::string>& pageUrl);
std::string _matchDetailApiUrl(const std::string& targetUrl, const std::string& mid,
                               const std::string& type);
int _countActiveLiveUrls(const Json& info);
int _countLiveUrls(const Json& info);

// Tries the types one after another and stops at the first answer with an active stream.
boost::asio::awaitable<std::optional<BestMatchDetail>> _fetchBestMatchDetail(
    std::shared_ptr<DnsService> dns, std::string mid, std::vector<std::string> types);
// The match information for the page, or nothing; an empty match id gives nothing.
boost::asio::awaitable<std::optional<Json>> fetchMatchinfoForMid(
    std::shared_ptr<DnsService> dns, std::string mid, std::optional<std::string> pageUrl);
// True when the player frame has (or is known to have) the current stream. Never throws.
boost::asio::awaitable<bool> pushPlayerStreamToIframe(std::shared_ptr<DnsService> dns,
                                                      std::shared_ptr<WebView> controller,
                                                      std::string mid,
                                                      std::optional<std::string> pageUrl);
// After a player page has loaded: installs the iframe-ready hook, then starts
// a push at once and another one 1500 ms later, without waiting for either.
boost::asio::awaitable<void> schedulePlayerDataPush(std::shared_ptr<DnsService> dns,
                                                    std::shared_ptr<WebView> controller,
                                                    std::string pageUrl);
// Makes the main page call the bridge handler "kivOnPlayerIframeReady" when
// the player frame announces itself.
boost::asio::awaitable<void> installPlayerIframeReadyHook(std::shared_ptr<WebView> controller);
boost::asio::awaitable<void> pushOnPlayerIframeReady(std::shared_ptr<DnsService> dns,
                                                     std::shared_ptr<WebView> controller,
                                                     std::string pageUrl);

// The stream URL last posted per match id, for the life of the process.
std::map<std::string, std::string>& _pushedStreamByMid();

// The page scripts, with their values written in as JSON literals.
std::string _playerPushScript(const std::string& playerSiteDomain, const std::string& mid,
                              const std::string& streamUrl, const Json& info);
std::string _playerIframeReadyHookScript();
// The stream patch: to be added at document start in every frame.
std::string streamPatchScript(const std::string& playerSiteDomain);

}  // namespace kiv
