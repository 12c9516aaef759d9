#include "my_app/web_shell_page.hpp"

#include <gtest/gtest.h>

#include "alidns/dns_service.hpp"
#include "alidns/webview_live_navigation.hpp"
#include "platform/cdp/chromium_browser.hpp"
#include "support/chromium_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/recording_ui.hpp"
#include "windows_webview_environment.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::runSync;

// The shell in real headless Chromium against the test world: it finds the
// endpoint, shows the site, keeps its history and asks before leaving the site.
class WebShell : public test::ChromiumFixture {
 protected:
  WebShell() {
    auto settings = loadSettingsFrom(world.settingsFile()).settings;
    dns = std::make_shared<DnsService>(context.get_executor(), settings, preferences);
    runSync(context, dns->setupAliDnsClient());
    EnvironmentOptions options;
    options.dataRoot = temp.path();
    options.headless = true;
    options.processEnvironment = {{"HOME", home().string()}};
    environment = std::make_unique<WebViewEnvironmentHost>(context.get_executor(), *dns, options);
    shell = std::make_shared<WebShellPage>(context.get_executor(), ui, dns, *environment);
  }
  ~WebShell() override {
    shell->dispose();
    shell.reset();
    if (environment->webViewEnvironment) runSync(context, environment->webViewEnvironment->close());
  }

  void startAndWaitForTheSite() {
    shell->start();
    runSync(context, dns->runAliDnsBootstrap());
    test::runUntil(context, [&] { return dns->shellPageLoaded; });
  }

  test::RecordingUi ui;
  std::shared_ptr<DnsService> dns;
  std::unique_ptr<WebViewEnvironmentHost> environment;
  std::shared_ptr<WebShellPage> shell;
};

TEST_F(WebShell, ShowsTheSiteThroughTheEndpointAndRecordsTheVisit) {
  startAndWaitForTheSite();
  auto webView = shell->webView();
  ASSERT_TRUE(webView);
  EXPECT_EQ(eval(*webView, "document.title"), "Kivsite");
  auto& nav = WebViewNavState::instance();
  EXPECT_EQ(nav.currentPageUrl, "https://www.kivsite.test/?ref=ios");
  EXPECT_EQ(nav.visits().back(), "https://www.kivsite.test/?ref=ios");

  // The app changes its route and sets its narrow viewport again; the shell
  // records the route and the layout goes back to desktop width.
  eval(*webView, "document.querySelector('nav a[data-route=\"/match/1\"]').click(); true");
  test::runUntil(context, [&] { return nav.visits().back() == "https://www.kivsite.test/match/1"; });
  test::runUntil(context, [&] { return !ui.toolbars.empty() && ui.toolbars.back().canGoBack; });
  test::runUntil(context, [&] {
    return eval(*webView, "document.querySelector('meta[name=\"viewport\"]').content")
               .get<std::string>().rfind("width=1280", 0) == 0;
  }, 3s);
}

TEST_F(WebShell, AnExternalLinkAsksAndStayingKeepsThePage) {
  startAndWaitForTheSite();
  auto webView = shell->webView();
  test::runUntil(context, [&] { return eval(*webView, "!!window.__dohExternalLinkHook") == true; });
  eval(*webView, "document.getElementById('outside').click(); true");
  test::runUntil(context, [&] { return ui.asked.size() == 1; });
  EXPECT_EQ(ui.asked[0], "https://partner.example/promo");
  ui.answers[0](false);
  test::runFor(context, 300ms);
  EXPECT_EQ(webView->currentUrl(), "https://www.kivsite.test/?ref=ios");
  EXPECT_TRUE(ui.opened.empty());

  bool stopped = false;
  webView->onLoadStop = [&](const std::string&) { stopped = true; };
  runSync(context, webView->evaluate("document.getElementById('inside').click(); true"));
  test::runUntil(context, [&] { return stopped; });
  EXPECT_EQ(webView->currentUrl(), "https://www.kivsite.test/layer/second.html");
  EXPECT_EQ(ui.asked.size(), 1u) << "links inside the site ask nothing";
}

TEST_F(WebShell, AHostLookupFailureOnTheSiteIsRetriedOncePerFifteenSeconds) {
  test::LogCapture log;
  Clock::freeze();
  startAndWaitForTheSite();
  auto webView = shell->webView();
  // A subdomain the resolver rules do not map: Chromium cannot look it up.
  std::string lost = "https://lost.www.kivsite.test/";
  runSync(context, webView->loadUrl(lost));
  test::runUntil(context, [&] { return log.count("[doh-webview] error: " + lost) == 2; });
  test::runFor(context, 500ms);
  EXPECT_EQ(log.count("[doh-webview] error: " + lost), 2) << "one retry, then only the log";
  EXPECT_TRUE(log.has(" type=HOST_LOOKUP desc=net::ERR_NAME_NOT_RESOLVED"));
  Clock::advance(15s);
  runSync(context, webView->loadUrl(lost));
  test::runUntil(context, [&] { return log.count("[doh-webview] error: " + lost) == 4; });
}

TEST_F(WebShell, GoingBackToAStreamPageLoadsItAfresh) {
  test::LogCapture log;
  startAndWaitForTheSite();
  auto webView = shell->webView();
  auto stops = [&](const std::string& url) { return log.count("[doh-webview] loadStop: " + url + "\n"); };
  std::string stream = "https://www.kivsite.test/live/7";
  runSync(context, webView->loadUrl(stream));
  test::runUntil(context, [&] { return stops(stream) == 1; });
  runSync(context, webView->loadUrl("https://www.kivsite.test/layer/plain.html"));
  test::runUntil(context, [&] { return stops("https://www.kivsite.test/layer/plain.html") == 1; });
  runSync(context, shell->_goBack());
  test::runUntil(context, [&] { return stops(stream) == 3; });
  test::runFor(context, 300ms);
  EXPECT_EQ(stops(stream), 3) << "one fresh load after the step back, no more";
}

TEST_F(WebShell, PageLogLinesAreJoinedFilteredAndKeptOffTheLogFile) {
  test::LogCapture log;
  startAndWaitForTheSite();
  auto webView = shell->webView();
  testing::internal::CaptureStdout();
  eval(*webView, "kivBridge.callHandler('kivLog', 'upload', 3, true).then(() => true)");
  eval(*webView, "kivBridge.callHandler('kivLog', 'upload FAILED', 3, true).then(() => true)");
  auto console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(console.find("[kiv-webview] upload 3 true"), std::string::npos);
  EXPECT_NE(console.find("[kiv-webview] upload FAILED 3 true\n"), std::string::npos);
  EXPECT_FALSE(log.has("upload FAILED")) << "page lines reach the console only";
}

// The fixed fallback site listens on 127.0.0.1:443 as localhost.
class FixedSiteShell : public WebShell {
 protected:
  FixedSiteShell() : fixedWorld(temp / "fixed-world", {.siteAddress = "127.0.0.77", .fixedSite = true}) {
    trustCa(fixedWorld.caFile(), "kestrune-fixed-site");
  }
  testworld::World fixedWorld;
};

TEST_F(FixedSiteShell, ShowsTheFixedSiteAndLoadsItsPopUpsInPlace) {
  test::LogCapture log;
  shell->start();
  runSync(context, dns->activateFixedSiteFallback("test"));
  test::runUntil(context, [&] { return dns->shellPageLoaded; });
  auto webView = shell->webView();
  ASSERT_TRUE(webView);
  EXPECT_EQ(webView->currentUrl(), "https://localhost/?ref=ios");
  EXPECT_EQ(eval(*webView, "document.title"), "Kivsite fallback");
  EXPECT_TRUE(log.has("[kiv-debug] native webview https://localhost/"));
  EXPECT_EQ(environment->webViewEnvironmentArguments.value_or("?").find("host-resolver-rules"), std::string::npos);

  // The page may be gone before the script's answer comes back: only the load counts.
  runSync(context, webView->evaluate("window.open('https://localhost/elsewhere', '_blank'); true"));
  test::runUntil(context, [&] { return webView->currentUrl() == "https://localhost/elsewhere"; });
  EXPECT_TRUE(ui.asked.empty()) << "the fixed site's pop-ups ask nothing";
}

}  // namespace
}  // namespace kiv
