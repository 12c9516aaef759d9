// The player push: route reading, choosing the best match detail from the
// test site, and pushing into a real player frame in headless Chromium.
#include "alidns/kiv_player_push.hpp"

#include <gtest/gtest.h>

#include "alidns/dns_service.hpp"
#include "support/chromium_fixture.hpp"
#include "support/log_capture.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::runSync;
using Types = std::vector<std::string>;

// The same value goes into the service settings, the stream patch and the push script, so the
// application side and the page side agree on which site holds the player.
constexpr const char* kPlayerDomain = "kivplay.test";

std::string streamUrl(const std::string& name) {
  return "https://pull-flv.kivcdn.test/live/" + name + ".flv";
}

// Appends the path as it stands, without encoding, so a caller starts it with a slash and may add
// a query or a fragment.
std::string page(const std::string& path) {
  return "https://www.kivsite.test" + path;
}

// ---- Reading URLs ----

TEST(PlayerRoute, ReadsTheMatchAndTheTypesToTry) {
  // An absent mid means the URL must not be read as a player route; the types are then left empty
  // and not compared.
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> mid;
    Types types;
  };
  // The route's three numbers come first, with repeats dropped, then whichever of 1, 2 and 3 is
  // still missing: 9/1/0 gives 9, 1, 0, 2, 3 and 2/2/2 gives 2, 1, 3. Numbers compare as text, so
  // "01" and "1" both stay. A route is found anywhere in the URL, even in a query, but a capital
  // letter, a sign, a letter in place of a number or a missing fourth number rules it out.
  const Case cases[] = {
      {page("/player/1/2/3/456"), "456", {"1", "2", "3"}},
      {page("/player/9/1/0/77"), "77", {"9", "1", "0", "2", "3"}},
      {"/player/2/2/2/5?x=1", "5", {"2", "1", "3"}},
      {page("/zh/player/3/1/2/8/extra#top"), "8", {"3", "1", "2"}},
      {page("/?next=/player/4/5/6/7"), "7", {"4", "5", "6", "1", "2", "3"}},
      {page("/player/01/1/12/7890123"), "7890123", {"01", "1", "12", "2", "3"}},
      {page("/Player/1/2/3/4"), std::nullopt, {}},
      {page("/player/1/2/3"), std::nullopt, {}},
      {page("/player/1/x/3/4"), std::nullopt, {}},
      {page("/player/-1/2/3/4"), std::nullopt, {}},
      {"", std::nullopt, {}},
      {std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto label = c.url.value_or("(none)");
    auto route = parsePlayerRoute(c.url);
    EXPECT_EQ(route.has_value(), c.mid.has_value()) << label;
    EXPECT_EQ(isPlayerStreamPage(c.url), c.mid.has_value()) << label;
    EXPECT_EQ(parsePlayerMidFromUrl(c.url), c.mid) << label;
    if (route) {
      EXPECT_EQ(route->mid, *c.mid) << label;
      EXPECT_EQ(route->typeCandidates, c.types) << label;
    }
  }
}

// The page's route counts only when its match id equals the one asked for. Otherwise the list is
// the page's type parameter, if it has a value, followed by the fixed order 2, 1, 3, which differs
// from the 1, 2, 3 that fills up a route's list.
TEST(PlayerRoute, TypeCandidatesComeFromTheRouteOfTheSameMatchElseFromTheTypeParameter) {
  struct Case {
    const char* mid;
    std::optional<std::string> pageUrl;
    Types types;
  };
  // With a route for 999 and type=5, match 456 gets 5, 2, 1, 3. The parameter is decoded, its
  // first occurrence wins, and it is not checked against the defaults, so type=2 is tried twice.
  // Ids must match in full: 4567 is not 456.
  const Case cases[] = {
      {"456", page("/player/1/2/3/456"), {"1", "2", "3"}},
      {"77", page("/player/9/1/0/77"), {"9", "1", "0", "2", "3"}},
      {"456", page("/player/4/5/6/456?type=9"), {"4", "5", "6", "1", "2", "3"}},
      {"456", page("/player/1/2/3/999?type=5"), {"5", "2", "1", "3"}},
      {"456", page("/match/456?type=2"), {"2", "2", "1", "3"}},
      {"456", page("/match/456?type=a%20b&type=7"), {"a b", "2", "1", "3"}},
      {"456", page("/match/456?type="), {"2", "1", "3"}},
      {"456", page("/player/1/2/3/4567"), {"2", "1", "3"}},
      {"456", page("/match/456"), {"2", "1", "3"}},
      {"456", "", {"2", "1", "3"}},
      {"456", std::nullopt, {"2", "1", "3"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_typeCandidatesFor(c.mid, c.pageUrl), c.types)
        << c.mid << " " << c.pageUrl.value_or("(none)");
  }
}

// Both values are percent-encoded, so a space, an ampersand or a slash inside them stays part of
// the value: "4 5&x" becomes 4%205%26x and cannot start a parameter of its own.
TEST(PlayerRoute, TheDetailUrlEncodesTheMatchAndTheType) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"456", "1",
       "https://www.kivsite.test/prod-api/match/"
       "detail?mid=456&type=1&isnew=1&pid=4&langtype=zh&test=1"
       "&zoneId=Asia%2FManila"},
      {"4 5&x", "a/b",
       "https://www.kivsite.test/prod-api/match/"
       "detail?mid=4%205%26x&type=a%2Fb&isnew=1&pid=4&langtype=zh&test=1"
       "&zoneId=Asia%2FManila"},
  };
  for (auto [mid, type, url] : cases)
    EXPECT_EQ(_matchDetailApiUrl("https://www.kivsite.test", mid, type), url);
}

// A list counts only as an array under "live_urls" of an object; other shapes give 0 rather than
// an error. In the long case the total is 7, since even the empty object and the bare 5 are
// entries, while the active count is 2: the number 1 and the text "1", but not true.
TEST(PlayerRoute, CountsActiveAndAllLiveUrls) {
  const std::tuple<const char*, int, int> cases[] = {
      {R"({})", 0, 0},
      {R"({"live_urls":"x"})", 0, 0},
      {R"({"live_urls":{"status":1}})", 0, 0},
      {R"({"live_urls":[]})", 0, 0},
      {R"({"live_urls":[{"status":1},{"status":"1"},{"status":0},{"status":"0"},{"status":true},{},5]})",
       2, 7},
      {R"([{"status":1}])", 0, 0},
  };
  for (auto [text, active, total] : cases) {
    // The result is dereferenced without a test because these texts are valid JSON; a new case has
    // to be valid too.
    auto info = *parseJson(text);
    EXPECT_EQ(_countActiveLiveUrls(info), active) << text;
    EXPECT_EQ(_countLiveUrls(info), total) << text;
  }
}

// The note holds the names of two placeholders on purpose. They must come out unchanged, which
// fails if values are put in one after another and a later replacement searches text that was
// already inserted.
TEST(PlayerScripts, ValuesAreWrittenInAsJsonLiteralsAtTheirPlaceholders) {
  Json info{{"note", "MID_VALUE PLAYER_DOMAIN_VALUE"}};
  auto script = _playerPushScript("kivplay.test", "4\"5", "https://x/a'b.flv", info);
  EXPECT_NE(
      script.find(
          R"(})("4\"5", "https://x/a'b.flv", {"note":"MID_VALUE PLAYER_DOMAIN_VALUE"}, "kivplay.test");)"),
      std::string::npos);
  auto patch = streamPatchScript("kiv\"play.test");
  EXPECT_NE(patch.find(R"(var PLAYER_DOMAIN = "kiv\"play.test";)"), std::string::npos);
}

// ---- Choosing the detail, against the test site ----

// The site's endpoint found through the test world's DoH, as at start-up.
std::shared_ptr<DnsService> bootstrappedDns(boost::asio::io_context& context,
                                            const testworld::World& world,
                                            Preferences& preferences) {
  // The player domain is set before the service is built, as the service receives the settings in
  // its constructor. Client set-up then runs to its end before the bootstrap starts.
  auto settings = loadSettingsFrom(world.settingsFile()).settings;
  settings.playerSiteDomain = kPlayerDomain;
  auto dns = std::make_shared<DnsService>(context.get_executor(), settings, preferences);
  runSync(context, dns->setupAliDnsClient());
  runSync(context, dns->runAliDnsBootstrap());
  return dns;
}

// The types the site was asked for, for one match, in order.
Types typesAsked(const testworld::World& world, const std::string& mid) {
  // The prefix includes "&type=", so match 45 does not pick up requests for 456. What follows, up
  // to the next ampersand, is the type as it was sent, still encoded.
  Types types;
  std::string prefix = "/prod-api/match/detail?mid=" + mid + "&type=";
  for (const auto& seen : world.site().seenRequests()) {
    if (seen.target.rfind(prefix, 0) != 0) continue;
    auto rest = seen.target.substr(prefix.size());
    types.push_back(rest.substr(0, rest.find('&')));
  }
  return types;
}

// Counts requests for any match, so a test can show that the site was not asked at all.
int detailRequests(const testworld::World& world) {
  int count = 0;
  for (const auto& seen : world.site().seenRequests())
    count += seen.target.rfind("/prod-api/match/detail", 0) == 0;
  return count;
}

// Members are initialised in the order they are declared, so the log capture exists before the
// service is set up and bootstrapped; the base class's context and world are ready by then.
class MatchDetail : public test::DohFixture {
 protected:
  // Takes the candidate types directly, so a test decides the order in which the site is asked.
  std::optional<BestMatchDetail> best(const std::string& mid, Types types) {
    return runSync(context, _fetchBestMatchDetail(dns, mid, std::move(types)));
  }
  // Goes one level higher than best(): the types come from the page URL, and the outcome is
  // logged.
  std::optional<Json> matchinfo(const std::string& mid, std::optional<std::string> pageUrl) {
    return runSync(context, fetchMatchinfoForMid(dns, mid, std::move(pageUrl)));
  }

  test::LogCapture log;
  std::shared_ptr<DnsService> dns = bootstrappedDns(context, world, preferences);
};

TEST_F(MatchDetail, UnusableAnswersAreSkippedAndWhenAllFailThereIsNoData) {
  // Code 1, a text "data", an empty body, and a 502 that is not JSON.
  EXPECT_FALSE(best("500", {"1", "2", "3", "4"}));
  EXPECT_EQ(typesAsked(world, "500"), (Types{"1", "2", "3", "4"}));

  // The route supplies three types, none usable, so the "no data" line is logged and the line for
  // a chosen detail is not.
  EXPECT_FALSE(matchinfo("500", page("/player/1/2/3/500")));
  EXPECT_TRUE(log.has("[kiv-bridge] no data mid=500"));
  EXPECT_FALSE(log.has("[kiv-bridge] mid=500"));
}

TEST_F(MatchDetail, TheFirstCandidateWithAnActiveStreamWinsAndEndsTheSearch) {
  auto found = best("600", {"2", "1", "3"});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->type, "1");
  EXPECT_EQ(found->matchinfo["live_urls"][1]["url"], streamUrl("600"));
  // Type 2 answers without an active stream, type 1 with one, so the search stops there and type 3
  // is not requested.
  EXPECT_EQ(typesAsked(world, "600"), (Types{"2", "1"}));
  auto seen = world.site().seenRequests();
  // Because type 1 ended the search, its request is the last one the site saw and can be checked
  // whole, host included.
  EXPECT_EQ(seen.back().target,
            "/prod-api/match/"
            "detail?mid=600&type=1&isnew=1&pid=4&langtype=zh&test=1&zoneId=Asia%2FManila");
  EXPECT_EQ(seen.back().host, "www.kivsite.test");
}

// A later list replaces the best one only if it is strictly longer: 5 beats 3, then the third
// list's 5 does not beat the second's. With no active stream to end the search, the three types
// are all requested.
TEST_F(MatchDetail, WithoutActiveStreamsTheLongestListWinsAndTheEarlierKeepsATie) {
  // 3, 5 and 5 entries, none active; the winner answers with the code as the text "0".
  auto found = best("700", {"1", "2", "3"});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->type, "2");
  EXPECT_EQ(_countLiveUrls(found->matchinfo), 5);
  EXPECT_EQ(found->matchinfo["live_urls"][0]["url"], streamUrl("700-b-0"));
  EXPECT_EQ(typesAsked(world, "700"), (Types{"1", "2", "3"}));
}

// The route puts type 3 first and its answer has an active stream, so one request is enough. The
// returned value is the match information itself, with "home" and "live_urls" at its top level.
TEST_F(MatchDetail, ThePageOfTheMatchChoosesTheTypesAndTheInformationIsLifted) {
  auto info = matchinfo("600", page("/player/3/2/1/600"));
  ASSERT_TRUE(info);
  EXPECT_EQ(typesAsked(world, "600"), (Types{"3"}));
  EXPECT_EQ((*info)["home"], "Red");
  EXPECT_EQ((*info)["live_urls"][0]["url"], streamUrl("600-hd"));
  EXPECT_TRUE(log.has("[kiv-bridge] mid=600 type=3 active=1 url=" + streamUrl("600-hd")));

  // No page means the order 2, 1, 3. Types 2 and 3 tie at 5 entries and type 2 was asked earlier,
  // so it wins. Data without an active stream is still returned; only the logged url is null.
  EXPECT_TRUE(matchinfo("700", std::nullopt));
  EXPECT_TRUE(log.has("[kiv-bridge] mid=700 type=2 active=0 url=null"));
}

// The page has a valid route for match 456, but an empty id does not fall back to it: there is no
// request and no log line.
TEST_F(MatchDetail, AnEmptyMatchIdAsksNothing) {
  EXPECT_FALSE(matchinfo("", page("/player/1/2/3/456")));
  EXPECT_EQ(detailRequests(world), 0);
  EXPECT_FALSE(log.has("[kiv-bridge]"));
}

// ---- Pushing into the player frame, in headless Chromium ----

class PlayerPush : public test::ChromiumFixture {
 protected:
  // A web view with the stream patch in every frame, showing a page of the site.
  // The player frame announces itself as it loads, and a message across
  // processes can arrive after the page's load event: the page is ready for a
  // test once that first announcement is in, so none comes in later.
  std::shared_ptr<ChromiumWebView> open(const std::string& url) {
    auto webView = start();
    runSync(context, webView->addUserScript({streamPatchScript(kPlayerDomain), true, false}));
    runSync(context, webView->addUserScript({"window.addEventListener('message', function (e) {"
                                             " if (String(e.data).indexOf('iframeReady') >= 0) "
                                             "window.__playerAnnounced = true; });",
                                             true, true}));
    load(*webView, url);
    test::runUntil(context, [&] {
      return eval(*webView,
                  "!document.querySelector('iframe') || window.__playerAnnounced === true") == true;
    });
    return webView;
  }

  // True does not prove that something was posted: a push that finds the stream already recorded
  // also answers true. False covers a missing player frame, missing data and a match without an
  // active stream.
  bool push(std::shared_ptr<ChromiumWebView> webView, const std::string& mid,
            const std::string& pageUrl) {
    return runSync(context, pushPlayerStreamToIframe(dns, std::move(webView), mid, pageUrl));
  }

  void postToPlayer(WebView& webView, const std::string& messageExpression) {
    eval(webView, "document.querySelector('iframe').contentWindow.postMessage(" +
                      messageExpression + ", '*'); true");
  }

  // Posts a mark after everything posted so far and waits for the player's
  // listener to get it: whatever was posted before has then arrived or been stopped.
  void settlePlayer(WebView& webView) {
    std::string mark = "mark-" + std::to_string(++marks_);
    postToPlayer(webView, "'" + mark + "'");
    test::runUntil(context, [&] { return consoleHas("player got " + mark); });
  }

  // What the player's own listener got, in order: JSON messages parsed, other texts as they came.
  std::vector<Json> playerGot() const {
    // Reads the console lines of the whole test, so messages from before a frame reload are
    // included. Marks are not JSON and appear as plain strings.
    std::vector<Json> got;
    const std::string prefix = "player got ";
    for (const auto& line : console) {
      if (line.rfind(prefix, 0) != 0) continue;
      auto text = line.substr(prefix.size());
      auto parsed = parseJson(text);
      got.push_back(parsed ? *parsed : Json(text));
    }
    return got;
  }

  std::vector<Json> playerGot(const std::string& action) const {
    std::vector<Json> got;
    for (auto& message : playerGot()) {
      // The object check comes first because value() works on objects only; it also drops the
      // marks and other plain texts.
      if (message.is_object() && message.value("action", "") == action) got.push_back(message);
    }
    return got;
  }

  // The shell's "kivOnPlayerIframeReady" handler, here with the page URL the test says is shown.
  void handleIframeReady(WebView& webView) {
    webView.addHandler(
        "kivOnPlayerIframeReady",
        [this, weak = webView.weak_from_this()](Json, BridgeCall) { return onIframeReady(weak); });
  }
  boost::asio::awaitable<Json> onIframeReady(std::weak_ptr<WebView> weak) {
    ++iframeReadyCalls;
    auto webView = weak.lock();
    std::string url = shownPage;
    if (webView) co_await pushOnPlayerIframeReady(dns, webView, url);
    ++iframeReadyHandled;
    co_return Json();
  }

  void reloadPlayerFrame(WebView& webView) {
    eval(webView,
         "var frame = document.querySelector('iframe'); frame.src = frame.getAttribute('src'); "
         "true");
  }

  test::LogCapture log;
  std::shared_ptr<DnsService> dns = bootstrappedDns(context, world, preferences);
  // Set this before the player announces itself through the handler; it decides which match, if
  // any, is pushed then.
  std::string shownPage;
  int iframeReadyCalls = 0;
  int iframeReadyHandled = 0;

 private:
  int marks_ = 0;
};

TEST_F(PlayerPush, PostsTheMatchOnceAndALaterPushOfTheSameStreamLeavesThePageAlone) {
  auto url = page("/player/1/2/3/456");
  auto webView = open(url);
  EXPECT_TRUE(push(webView, "456", url));
  settlePlayer(*webView);

  auto matchData = playerGot("sendMatchData");
  ASSERT_EQ(matchData.size(), 1u);
  const Json& info = matchData[0]["data"]["matchinfo"];
  EXPECT_EQ(info["live_urls"][1]["url"], streamUrl("456"));
  EXPECT_EQ(info["away"], "Blue");
  auto tips = playerGot("sendAdTips");
  ASSERT_EQ(tips.size(), 1u);
  EXPECT_EQ(tips[0], (Json{{"action", "sendAdTips"}, {"data", {{"id", 0}, {"streamId", "9001"}}}}));
  EXPECT_TRUE(log.has("[kiv-bridge] mid=456 type=1 active=1 url=" + streamUrl("456")));
  EXPECT_TRUE(log.has("[kiv-stream] posted mid=456 stream=" + streamUrl("456")));
  // A posted stream is remembered twice, in the page's window.__kivPushedStream and in the
  // application's map, both keyed by match id. The tests below remove or prepare one record to see
  // what the other does alone.
  EXPECT_EQ(eval(*webView, "window.__kivPushedStream['456']"), streamUrl("456"));
  EXPECT_EQ(_pushedStreamByMid()["456"], streamUrl("456"));
  EXPECT_EQ(typesAsked(world, "456"), (Types{"1"}));

  // The page forgets what it got; the application remembers and stops before the page.
  eval(*webView, "delete window.__kivPushedStream; true");
  EXPECT_TRUE(push(webView, "456", url));
  settlePlayer(*webView);
  EXPECT_EQ(playerGot("sendMatchData").size(), 1u);
  EXPECT_EQ(log.count("[kiv-stream] posted mid=456"), 1);
  // The second push still asks the site, since the stream's address must be known before it can be
  // compared with the recorded one. What it saves is the posting.
  EXPECT_EQ(typesAsked(world, "456"), (Types{"1", "1"}));
}

TEST_F(PlayerPush, APageThatAlreadyHasTheStreamAnswersDedupAndNothingIsRecorded) {
  auto url = page("/player/1/2/3/457");
  auto webView = open(url);
  // Prepares the page's record by hand while the application's is empty, so the push gets as far
  // as the page and is turned away there. It counts as a success, yet leaves no entry in the
  // application's map.
  eval(*webView, "window.__kivPushedStream = {'457': '" + streamUrl("457") + "'}; true");
  EXPECT_TRUE(push(webView, "457", url));
  settlePlayer(*webView);
  EXPECT_TRUE(playerGot("sendMatchData").empty());
  EXPECT_FALSE(log.has("[kiv-stream] posted mid=457"));
  EXPECT_EQ(_pushedStreamByMid().count("457"), 0u);

  // With the page's record gone too, nothing remembers the stream and the same push now posts. Had
  // the "dedup" answer been recorded by the application, this push would stop early.
  eval(*webView, "delete window.__kivPushedStream; true");
  EXPECT_TRUE(push(webView, "457", url));
  settlePlayer(*webView);
  EXPECT_EQ(playerGot("sendMatchData").size(), 1u);
  EXPECT_TRUE(playerGot("sendAdTips").empty()) << "457's stream has no stream id";
  EXPECT_TRUE(log.has("[kiv-stream] posted mid=457 stream=" + streamUrl("457")));
}

TEST_F(PlayerPush, WithoutAPlayerFrameNothingIsRecordedSoTheNextTriggerPosts) {
  auto url = page("/player/1/2/3/458");
  auto webView = open(page("/layer/plain.html"));
  EXPECT_FALSE(push(webView, "458", url));
  EXPECT_FALSE(log.has("[kiv-stream] posted mid=458"));
  // Neither record may be left behind by the failed attempt; either one would make the push after
  // the real page has loaded look like a repeat and leave the player without its match.
  EXPECT_EQ(eval(*webView, "typeof window.__kivPushedStream"), "undefined");
  EXPECT_EQ(_pushedStreamByMid().count("458"), 0u);

  load(*webView, url);
  EXPECT_TRUE(push(webView, "458", url));
  settlePlayer(*webView);
  EXPECT_EQ(playerGot("sendMatchData").size(), 1u);
  EXPECT_TRUE(log.has("[kiv-stream] posted mid=458 stream=" + streamUrl("458")));
}

TEST_F(PlayerPush, NoDataOrNoActiveStreamPostsNothing) {
  auto url = page("/player/1/2/3/500");
  auto webView = open(url);
  EXPECT_FALSE(push(webView, "500", url));
  EXPECT_TRUE(log.has("[kiv-bridge] no data mid=500"));
  EXPECT_EQ(typesAsked(world, "500"), (Types{"1", "2", "3"}));

  EXPECT_FALSE(push(webView, "700", url));  // another match's page: the default types
  EXPECT_TRUE(log.has("[kiv-bridge] mid=700 type=2 active=0 url=null"));
  // Match 700 has data, so its detail is chosen and logged, but the push goes no further without
  // an active stream and returns false.
  EXPECT_TRUE(log.has("[kiv-stream] no active stream mid=700"));
  settlePlayer(*webView);
  EXPECT_TRUE(playerGot("sendMatchData").empty());
  EXPECT_FALSE(log.has("[kiv-stream] posted"));
}

TEST_F(PlayerPush, AScheduledPushPostsAtOnceAndItsSecondRunStopsBeforeThePage) {
  // The clock is frozen before the push is scheduled, so the delay of the second run passes only
  // when the test advances it.
  Clock::freeze();
  auto url = page("/player/1/2/3/459");
  auto webView = open(url);
  runSync(context, schedulePlayerDataPush(dns, webView, url));
  EXPECT_EQ(eval(*webView, "window.__kivIframeReadyHook"), true);
  // Scheduling returns without a promise that the first push is done, so the test waits for its
  // log line before it clears the page's record.
  test::runUntil(context, [&] { return log.has("[kiv-stream] posted mid=459"); });
  // Were the second run to evaluate the push script, the player would get the match again.
  eval(*webView, "delete window.__kivPushedStream; true");

  // Stops one millisecond short of the delay and gives the context 50 ms to show a run that comes
  // too early; one request means there was none. The last millisecond then releases the second
  // run, which is recognised by its second "[kiv-bridge]" line.
  Clock::advance(kSecondPlayerPushDelay - 1ms);
  test::runFor(context, 50ms);
  EXPECT_EQ(typesAsked(world, "459").size(), 1u);
  Clock::advance(1ms);
  test::runUntil(context, [&] { return log.count("[kiv-bridge] mid=459 type=1") == 2; });
  settlePlayer(*webView);
  EXPECT_EQ(playerGot("sendMatchData").size(), 1u);
  EXPECT_EQ(log.count("[kiv-stream] posted mid=459"), 1);
}

TEST_F(PlayerPush, ThePlayerAnnouncingItselfPushesTheMatchIntoTheFreshFrame) {
  shownPage = page("/player/1/2/3/460");
  auto webView = open(shownPage);
  // The handler and the hook are added after open() has waited for the first announcement, so the
  // single announcement they see is the one from the reload below.
  handleIframeReady(*webView);
  runSync(context, installPlayerIframeReadyHook(webView));
  runSync(context,
          installPlayerIframeReadyHook(webView));  // a second run in one document adds nothing
  reloadPlayerFrame(*webView);
  test::runUntil(context, [&] { return iframeReadyHandled == 1; });
  EXPECT_TRUE(log.has("[kiv-stream] iframeReady mid=460"));
  EXPECT_TRUE(log.has("[kiv-stream] posted mid=460 stream=" + streamUrl("460")));
  settlePlayer(*webView);
  EXPECT_EQ(playerGot("sendMatchData").size(), 1u);
  // Two hooks in the same document would have reported the one announcement twice.
  EXPECT_EQ(iframeReadyCalls, 1);
}

TEST_F(PlayerPush, APlayerFrameMadeAnewGetsTheStreamAgainButOnlyOnce) {
  shownPage = page("/player/1/2/3/462");
  auto webView = open(shownPage);
  handleIframeReady(*webView);
  EXPECT_TRUE(push(webView, "462", shownPage));
  runSync(context, installPlayerIframeReadyHook(webView));
  reloadPlayerFrame(*webView);
  test::runUntil(context, [&] { return iframeReadyHandled == 1; });
  EXPECT_EQ(log.count("[kiv-stream] posted mid=462 stream=" + streamUrl("462")), 2);
  EXPECT_TRUE(push(webView, "462", shownPage));
  settlePlayer(*webView);
  EXPECT_EQ(log.count("[kiv-stream] posted mid=462 stream="), 2)
      << "once per stream within one frame";
}

TEST_F(PlayerPush, ThePlayerAnnouncingItselfOnAPageThatIsNotAPlayerPageTriggersNothing) {
  shownPage = page("/player/1/2/461");  // three numbers: the player frame, but no player route
  auto webView = open(shownPage);
  handleIframeReady(*webView);
  runSync(context, schedulePlayerDataPush(dns, webView, shownPage));
  // The hook is installed even though the page has no player route. The announcement therefore
  // reaches the handler, and it is the push behind it that stops, before any request or log line.
  EXPECT_EQ(eval(*webView, "window.__kivIframeReadyHook"), true);
  reloadPlayerFrame(*webView);
  test::runUntil(context, [&] { return iframeReadyHandled == 1; });
  settlePlayer(*webView);
  EXPECT_EQ(iframeReadyCalls, 1);
  EXPECT_FALSE(log.has("[kiv-stream]"));
  EXPECT_FALSE(log.has("[kiv-bridge]"));
  EXPECT_EQ(detailRequests(world), 0);
  EXPECT_TRUE(playerGot("sendMatchData").empty());
}

TEST_F(PlayerPush, TheHookAnswersOnlyIframeReadyAsAnObjectOrItsJsonText) {
  auto webView = open(page("/layer/plain.html"));
  int marks = 0;
  // An empty weak pointer makes onIframeReady count the call and push nothing, which is all this
  // test needs.
  webView->addHandler("kivOnPlayerIframeReady",
                      [this](Json, BridgeCall) { return onIframeReady({}); });
  webView->addHandler("testMark", [&marks](Json, BridgeCall) -> boost::asio::awaitable<Json> {
    ++marks;
    co_return Json();
  });
  runSync(context, installPlayerIframeReadyHook(webView));
  // The mark is posted after the message under test and its listener is added after the hook, so
  // once the mark's handler has run, the hook has already dealt with that message.
  eval(*webView,
       "window.addEventListener('message', function (e) {"
       "  if (e.data === 'mark') window.kivBridge.callHandler('testMark'); }); true");
  // The action must match exactly, capitals included, and must sit in an object or in text that
  // parses to one. The JSON text "iframeReady" parses to a mere string and does not count.
  const std::pair<const char*, int> cases[] = {
      {"'not json'", 0},
      {"''", 0},
      {"null", 0},
      {"'\"iframeReady\"'", 0},
      {"'[1,2]'", 0},
      {"{action: 'other'}", 0},
      {"JSON.stringify({action: 'other'})", 0},
      {"{action: 'IFRAMEREADY'}", 0},
      {"{action: 'iframeReady'}", 1},
      {"JSON.stringify({action: 'iframeReady', from: 'player'})", 1},
  };
  // A running total, so a wrongly answered message shows at its own case; it ends at 2 after the
  // last two cases.
  int expected = 0;
  int posted = 0;
  for (auto [message, calls] : cases) {
    eval(*webView, std::string("window.postMessage(") + message +
                       ", '*'); window.postMessage('mark', '*'); true");
    ++posted;
    test::runUntil(context, [&] { return marks == posted; });
    expected += calls;
    EXPECT_EQ(iframeReadyCalls, expected) << message;
  }
}

// ---- The stream patch ----

TEST_F(PlayerPush, InThePlayerFrameAWeakerMatchAfterAGoodOneNeverReachesThePlayer) {
  auto webView = open(page("/player/1/2/3/456"));
  struct Post {
    const char* label;
    std::string message;
    bool reaches;
  };
  // The order matters, as the posts form one conversation. A match is good when an entry has
  // status 1, as number or text, and a url that is not empty. Until g1 arrives even the weak w0
  // passes; after it, w1 to w4 are stopped, while another good match and messages of other kinds
  // still get through.
  const Post posts[] = {
      {"weak before any good one",
       "{action: 'sendMatchData', data: {matchinfo: {tag: 'w0', live_urls: [{status: 0, url: "
       "'u0'}]}}}",
       true},
      {"good, as text with bare live_urls",
       "JSON.stringify({action: 'sendMatchData', data: {tag: 'g1', live_urls: [{status: '1', url: "
       "'u1'}]}})",
       true},
      {"no live_urls", "{action: 'sendMatchData', data: {matchinfo: {tag: 'w1'}}}", false},
      {"as text, empty list",
       "JSON.stringify({action: 'sendMatchData', data: {matchinfo: {tag: 'w2', live_urls: []}}})",
       false},
      {"active but without url",
       "{action: 'sendMatchData', data: {matchinfo: {tag: 'w3', live_urls: [{status: 1, url: "
       "''}]}}}",
       false},
      {"no data at all", "{action: 'sendMatchData', tag: 'w4'}", false},
      {"good again, bare live_urls",
       "{action: 'sendMatchData', data: {tag: 'g2', live_urls: [{status: 1, url: 'u2'}]}}", true},
      {"another message", "{action: 'sendAdTips', data: {id: 0, streamId: '5'}, tag: 'o1'}", true},
      {"text naming it but not JSON", "'o2 sendMatchData'", true},
  };
  for (const auto& post : posts) postToPlayer(*webView, post.message);
  settlePlayer(*webView);

  std::vector<std::string> expected;
  for (const auto& post : posts) {
    if (!post.reaches) continue;
    // The two letters after "tag: '" name the post, and that opening is 6 characters long, hence
    // start + 6. The one passing post without a tag is the plain text, expected whole.
    auto start = post.message.find("tag: '");
    expected.push_back(start == std::string::npos ? "o2 sendMatchData"
                                                  : post.message.substr(start + 6, 2));
  }
  // This is the test's first call of settlePlayer, so its mark has the number 1 and comes last.
  expected.push_back("mark-1");
  std::vector<std::string> got;
  // The tag is looked for in each place it can arrive: at the top for o1, in matchinfo for w0 and
  // the normalised g2, and directly in data for g1, which was sent as text.
  for (const auto& message : playerGot()) {
    if (message.is_string()) {
      got.push_back(message.get<std::string>());
    } else if (message.contains("tag")) {
      got.push_back(message["tag"].get<std::string>());
    } else if (message["data"].contains("matchinfo")) {
      got.push_back(message["data"]["matchinfo"]["tag"].get<std::string>());
    } else {
      got.push_back(message["data"]["tag"].get<std::string>());
    }
  }
  EXPECT_EQ(got, expected);

  // An object message reaches the player normalised; a text one as it was sent.
  auto matchData = playerGot("sendMatchData");
  // The three are w0, g1 and g2, in that order; the size is asserted because the indexes below
  // depend on it.
  ASSERT_EQ(matchData.size(), 3u);
  EXPECT_EQ(matchData[1]["data"]["tag"], "g1");
  EXPECT_EQ(
      matchData[2]["data"],
      (Json{{"matchinfo", {{"tag", "g2"}, {"live_urls", {{{"status", 1}, {"url", "u2"}}}}}}}));
}

TEST_F(PlayerPush, OnOtherSitesTheStreamPatchOnlyMarksItsRun) {
  auto webView = open(page("/layer/plain.html"));
  EXPECT_EQ(eval(*webView, "window.__kivStreamPatch"), true);
  EXPECT_EQ(eval(*webView, "String(window.fetch).indexOf('[native code]') >= 0"), true);
  // Sends a good match and then a weak one, the sequence in which the player frame would lose the
  // second. Here three messages must arrive, the weak one with its bare live_urls untouched. "end"
  // goes last, so seeing it means the other two are in.
  eval(*webView,
       "window.__seen = []; window.addEventListener('message', function (e) { "
       "window.__seen.push(e.data); });"
       "var good = {action: 'sendMatchData', data: {matchinfo: {live_urls: [{status: 1, url: "
       "'u'}]}}};"
       "window.postMessage(good, '*');"
       "window.postMessage({action: 'sendMatchData', data: {live_urls: []}}, '*');"
       "window.postMessage('end', '*'); true");
  test::runUntil(context,
                 [&] { return eval(*webView, "window.__seen.indexOf('end') >= 0") == true; });
  EXPECT_EQ(eval(*webView, "window.__seen.length"), 3);
  EXPECT_EQ(eval(*webView, "window.__seen[1].data"), (Json{{"live_urls", Json::array()}}));
  EXPECT_EQ(eval(*webView, "typeof window.__kivHasGoodMatch"), "undefined");
}

TEST_F(PlayerPush, OnThePlayerSiteFailedStreamFetchesAreLoggedAndStillFail) {
  auto webView = open("https://player.kivplay.test/player/frame.html");
  std::vector<std::string> logged;
  webView->addHandler("kivLog", [&logged](Json args, BridgeCall) -> boost::asio::awaitable<Json> {
    logged.push_back(args.at(0).get<std::string>());
    co_return Json();
  });
  const std::string failing =
      "fetch(URL).then(function () { return 'ok'; }, function (e) { return (e instanceof "
      "TypeError) + ' ' + e; })";
  auto run = [&](const std::string& url) {
    auto script = failing;
    script.replace(script.find("URL"), 3, "'" + url + "'");
    return eval(*webView, script);
  };
  EXPECT_EQ(run("https://127.0.0.1:1/live/a.m3u8"), "true TypeError: Failed to fetch");
  EXPECT_EQ(run("https://127.0.0.1:1/live/b.flv?t=1"), "true TypeError: Failed to fetch");
  test::runUntil(context, [&] { return !logged.empty(); });
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "[kiv-stream] fetch failed https://127.0.0.1:1/live/b.flv?t=1 "
                        "TypeError: Failed to fetch"}));
  EXPECT_TRUE(consoleHas("[kiv-stream] fetch failed https://127.0.0.1:1/live/b.flv?t=1"));
  EXPECT_EQ(eval(*webView, "fetch('/player/frame.html').then(function (r) { return r.status; })"),
            200);
}

TEST_F(PlayerPush, ThePushScriptCarriesAwkwardValuesIntact) {
  auto webView = open(page("/player/1/2/3/456"));
  // The values mix both kinds of quotes, a closing script tag, a backslash, placeholder names and
  // U+2028, a line separator that older JavaScript does not accept inside a string literal.
  std::string mid = "4'5\"</script>";
  std::string stream = "https://x.test/a'b\\c.flv";
  Json info{{"note", "MID_VALUE \u2028 PLAYER_DOMAIN_VALUE"},
            {"live_urls", {{{"status", "1"}, {"url", stream}, {"streamId", 77}}}}};
  // The script is evaluated directly, without the application's record, so its answers can be
  // seen: the stream's address after posting, and "dedup" when it runs again at the end.
  EXPECT_EQ(eval(*webView, _playerPushScript(kPlayerDomain, mid, stream, info)), stream);
  EXPECT_EQ(eval(*webView, "window.__kivPushedStream[" + toJsonText(Json(mid)) + "]"), stream);
  settlePlayer(*webView);
  auto matchData = playerGot("sendMatchData");
  ASSERT_EQ(matchData.size(), 1u);
  EXPECT_EQ(matchData[0]["data"]["matchinfo"], info);
  ASSERT_EQ(playerGot("sendAdTips").size(), 1u);
  // The stream id is the number 77 in the match information but reaches the player as text in the
  // tips message, while matchinfo itself arrives unchanged.
  EXPECT_EQ(playerGot("sendAdTips")[0]["data"]["streamId"], "77");
  EXPECT_EQ(eval(*webView, _playerPushScript(kPlayerDomain, mid, stream, info)), "dedup");
}

}  // namespace
}  // namespace kiv
