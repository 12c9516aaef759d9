#include "alidns/webview_live_navigation.hpp"

#include <gtest/gtest.h>

namespace kiv {
namespace {

using Visits = std::vector<std::string>;

TEST(ShellHistory, RecordsNewPagesAndIgnoresBlankOnes) {
  WebViewNavState nav;
  for (auto url :
       {"https://s.test/a", "about:blank", "blob:https://s.test/x", "", "https://s.test/b"})
    nav.syncVisit(url);
  EXPECT_EQ(nav.visits(), (Visits{"https://s.test/a", "https://s.test/b"}));
  EXPECT_EQ(nav.visitIndex(), 1);
  EXPECT_TRUE(nav.canGoBackFallback());
  EXPECT_FALSE(nav.canGoForwardFallback());
  EXPECT_EQ(nav.fallbackBackUrl(), "https://s.test/a");
}

TEST(ShellHistory, SeeingAnEarlierPageMovesBackInsteadOfAdding) {
  WebViewNavState nav;
  for (auto url :
       {"https://s.test/a", "https://s.test/b", "https://s.test/c", "https://s.test/a#top"}) {
    nav.syncVisit(url);
  }
  EXPECT_EQ(nav.visits(), (Visits{"https://s.test/a", "https://s.test/b", "https://s.test/c"}));
  EXPECT_EQ(nav.visitIndex(), 0) << "the stored URL keeps its own fragment";
  EXPECT_EQ(nav.fallbackForwardUrl(), "https://s.test/b");
  nav.syncVisit("https://s.test/c");
  EXPECT_EQ(nav.visitIndex(), 2) << "forward entries are found too";
}

TEST(ShellHistory, ANewPageAfterGoingBackDropsTheForwardEntries) {
  WebViewNavState nav;
  for (auto url : {"https://s.test/a", "https://s.test/b", "https://s.test/c"}) nav.syncVisit(url);
  nav.stepBack();
  nav.stepBack();
  // One step more than there are entries behind: the index goes 2, 1, 0 and must stay at 0.
  nav.stepBack();
  EXPECT_EQ(nav.visitIndex(), 0);
  nav.stepForward();
  EXPECT_EQ(nav.visitIndex(), 1);
  nav.syncVisit("https://s.test/b#chat");
  EXPECT_EQ(nav.visits().size(), 3u) << "a fragment change is the same page";
  // From index 1, the new page cuts off c before it is added, giving a, b, d.
  nav.syncVisit("https://s.test/d");
  EXPECT_EQ(nav.visits(), (Visits{"https://s.test/a", "https://s.test/b", "https://s.test/d"}));
  EXPECT_EQ(nav.visitIndex(), 2);
}

TEST(ShellHistory, UrlsMatchUpToTheFirstFragmentAndCaseSensitively) {
  EXPECT_TRUE(WebViewNavState::_urlsMatch("https://s.test/a#x", "https://s.test/a#y#z"));
  EXPECT_FALSE(WebViewNavState::_urlsMatch("https://s.test/A", "https://s.test/a"));
  EXPECT_FALSE(WebViewNavState::_urlsMatch("https://s.test/a?q=1", "https://s.test/a"));
}

TEST(ShellHistory, UpdatePageKeepsTheLastRealUrlAndTellsTheToolbar) {
  WebViewNavState nav;
  int told = 0;
  nav.historyChangedCallback = [&] { ++told; };
  nav.updatePage("https://s.test/a", nullptr);
  nav.updatePage("", nullptr);
  nav.updatePage(std::nullopt, nullptr);
  EXPECT_EQ(nav.currentPageUrl, "https://s.test/a");
  nav.notifyHistoryChanged();
  // The callback was set before the three updates, so a total of one shows that updatePage does
  // not call it.
  EXPECT_EQ(told, 1);
}

}  // namespace
}  // namespace kiv
