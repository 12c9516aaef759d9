#include "alidns/link_policy.hpp"

#include <gtest/gtest.h>

#include "alidns/dns_service.hpp"
#include "support/doh_fixture.hpp"
#include "support/recording_ui.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

class LinkPolicyTest : public test::DohFixture {
 protected:
  LinkPolicyTest() {
    // The gate test depends on time moving by exact amounts, so the clock stands still until a
    // test advances it.
    Clock::freeze();
    auto settings = loadSettingsFrom(world.settingsFile()).settings;
    // These two settings decide the companion rows below: cdn7.kivplay.test matches as a subdomain
    // of the player domain, and pull-cdn.media.example matches by its marker alone.
    settings.playerSiteDomain = "kivplay.test";
    settings.streamHostMarkers = {"pull-cdn", "other"};
    dns = std::make_shared<DnsService>(context.get_executor(), settings, preferences);
    test::runSync(context, dns->setupAliDnsClient());
    dns->kivAccess.get()->_apply("www.kivsite.test", "10.0.0.1", 60, 60, false, false);
    dns->dnsBootstrap.set(DnsBootstrapStatus::ready);
    links = std::make_shared<LinkPolicy>(context.get_executor(), dns, ui, nav);
  }

  test::RecordingUi ui;
  WebViewNavState nav;
  std::shared_ptr<DnsService> dns;
  std::shared_ptr<LinkPolicy> links;
};

TEST_F(LinkPolicyTest, TellsSitePagesCompanionsAndOtherSitesApart) {
  const std::tuple<const char*, bool, bool> cases[] = {
      // url, bound site, video companion
      {"https://www.kivsite.test/live/1", true, false},
      {"https://api.www.kivsite.test/x", true, false},
      {"https://evilwww.kivsite.test/", false, false},
      {"https://player.kivplay.test/frame", false, true},
      {"https://cdn7.kivplay.test/a.flv", false, true},
      {"https://pull-cdn.media.example/s.m3u8", false, true},
      {"https://elsewhere.example/", false, false},
      {"not a url", false, false},
  };
  for (auto [url, bound, companion] : cases) {
    EXPECT_EQ(links->isBoundSiteUrl(url), bound) << url;
    EXPECT_EQ(links->isVideoCompanionUrl(url), companion) << url;
  }
  EXPECT_TRUE(
      links->shouldOpenInBrowser("https://www.kivsite.test/", "https://elsewhere.example/"));
  EXPECT_FALSE(
      links->shouldOpenInBrowser("https://elsewhere.example/", "https://elsewhere.example/"));
}

TEST_F(LinkPolicyTest, StreamPagesAreSitePagesOfPlayersMatchesAndRooms) {
  EXPECT_TRUE(links->isStreamPageUrl("https://www.kivsite.test/player/9"));
  EXPECT_TRUE(links->isStreamPageUrl("https://www.kivsite.test/?MatchId=3"));
  EXPECT_TRUE(links->isStreamPageUrl("https://m.www.kivsite.test/room/1"));
  EXPECT_FALSE(links->isStreamPageUrl("https://elsewhere.example/player/9"));
  EXPECT_FALSE(links->isStreamPageUrl("https://www.kivsite.test/news"));
  EXPECT_FALSE(links->isStreamPageUrl(std::nullopt));
}

TEST_F(LinkPolicyTest, TheGateSuppressesTheSameUrlForTwoSeconds) {
  EXPECT_TRUE(links->claim("https://elsewhere.example/", "https://www.kivsite.test/a"));
  EXPECT_EQ(links->pendingStayUrl, "https://www.kivsite.test/a");
  // At 1999 ms the first URL is still refused. The other URL is accepted at that moment, and its
  // own repeat passes 2001 ms later.
  Clock::advance(1999ms);
  EXPECT_FALSE(links->claim("https://elsewhere.example/", ""));
  EXPECT_TRUE(links->claim("https://other.example/", "")) << "another URL is always accepted";
  Clock::advance(2001ms);
  EXPECT_TRUE(links->claim("https://other.example/", ""));
}

TEST_F(LinkPolicyTest, PopUpsOfOtherSitesAskOnceAndOpenInTheBrowserWhenChosen) {
  EXPECT_TRUE(links->handleLivePageCreateWindow("about:blank"));
  EXPECT_TRUE(links->handleLivePageCreateWindow("https://player.kivplay.test/x"));
  EXPECT_FALSE(links->handleLivePageCreateWindow("https://elsewhere.example/"));
  EXPECT_FALSE(links->handleLivePageCreateWindow("https://elsewhere.example/"));
  test::runUntil(context, [&] { return ui.asked.size() == 1; });
  // The wait above ends with the first prompt, so this extra time lets a second one show up before
  // the count is checked.
  test::runFor(context, 20ms);
  ASSERT_EQ(ui.asked.size(), 1u) << "the second report within two seconds asks nothing";
  EXPECT_TRUE(links->dialogOpen);
  ui.answers[0](true);
  test::runUntil(context, [&] { return !ui.opened.empty(); });
  EXPECT_EQ(ui.opened[0], "https://elsewhere.example/");
  EXPECT_FALSE(links->dialogOpen);
  EXPECT_FALSE(links->lastPromptUrl);
}

TEST_F(LinkPolicyTest, NavigationsOffTheSiteAreCancelledAndOnlyTheUsersOwnAsk) {
  nav.currentPageUrl = "https://www.kivsite.test/live/1";
  const std::string frame = "MAIN";
  struct Case {
    std::string url;
    std::string type;
    bool gesture;
    bool mainFrame;
    std::optional<std::string> targetFrame;
    NavigationDecision decision;
    bool asks;
  };
  const Case cases[] = {
      {"javascript:void(0)", "anchorClick", true, true, frame, NavigationDecision::allow, false},
      {"https://www.kivsite.test/news", "anchorClick", true, true, frame, NavigationDecision::allow,
       false},
      {"https://pull-cdn.media.example/s", "anchorClick", true, true, frame,
       NavigationDecision::allow, false},
      // A script or a redirect leaving the site: stopped, nothing asked.
      {"https://elsewhere.example/a", "scriptInitiated", false, true, frame,
       NavigationDecision::cancel, false},
      {"https://elsewhere.example/b", "other", false, true, frame, NavigationDecision::cancel,
       false},
      // An advertisement's frame may go where it likes.
      {"https://ads.example/", "scriptInitiated", false, false, frame, NavigationDecision::allow,
       false},
      // The user's own: a link, or a navigation that names no frame.
      {"https://elsewhere.example/c", "anchorClick", false, true, frame, NavigationDecision::cancel,
       true},
      {"https://elsewhere.example/d", "other", false, true, std::nullopt,
       NavigationDecision::cancel, true},
  };
  std::size_t asked = 0;
  for (const auto& c : cases) {
    NavigationRequest request{c.url, c.type, c.gesture, c.mainFrame, c.targetFrame};
    EXPECT_EQ(links->handleLivePageLinkNavigation(request), c.decision) << c.url;
    if (c.asks) {
      ++asked;
      test::runUntil(context, [&] { return ui.asked.size() == asked; });
      ui.answers.back()(false);
      test::runUntil(context, [&] { return !links->dialogOpen && !links->lastPromptUrl; });
    }
    EXPECT_EQ(ui.asked.size(), asked) << c.url;
  }
}

}  // namespace
}  // namespace kiv
