#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/cdp/cdp_protocol.hpp"
#include "platform/cdp/chromium_browser.hpp"
#include "platform/cdp/chromium_web_view.hpp"
#include "support/chromium_fixture.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::runSync;

class DevTools : public test::ChromiumFixture {};

// Developer tools need a window: this one runs on the test display.
TEST_F(DevTools, F12InThePageOpensTheDeveloperToolsAndChromiumKeepsThem) {
  if (!std::getenv("DISPLAY"))
    GTEST_SKIP() << "no X display, and Xvfb is not installed to give one";
  auto headful = options({resolverRules()});
  headful.headless = false;
  browser = runSync(context, ChromiumBrowser::launch(context.get_executor(), headful));
  auto webView = runSync(context, browser->createWebView());
  load(*webView, site("/layer/plain.html"));
  eval(*webView,
       "window.pageSawF12 = false; addEventListener('keydown', e => { if (e.key === 'F12') "
       "pageSawF12 = true; }); true");
  int asked = 0;
  webView->onDevToolsKey = [&] { ++asked; };
  // Other windows on the test display may hold the focus; the page is told it has it.
  Json focus = {{"enabled", true}};
  runSync(context, browser->connection().call("Emulation.setFocusEmulationEnabled", focus,
                                              webView->sessionId()));
  // A window still being mapped on a busy display drops the keys it is sent; press again until one
  // lands.
  Json key = {
      {"type", "rawKeyDown"}, {"key", "F12"}, {"code", "F12"}, {"windowsVirtualKeyCode", 123}};
  for (int press = 0; press < 10 && asked == 0; ++press) {
    runSync(context,
            browser->connection().call(cdp::kInputDispatchKeyEvent, key, webView->sessionId()));
    test::runFor(context, 1s);
  }
  EXPECT_GE(asked, 1) << "the shell is told of F12";
  EXPECT_EQ(eval(*webView, "pageSawF12"), false) << "the key belongs to the shell";

  runSync(context, webView->openDevTools());
  auto devToolsOpen = [&] {
    auto targets =
        runSync(context, browser->connection().call(cdp::kTargetGetTargets, Json::object()));
    for (const auto& target : targets["targetInfos"]) {
      if (target.value("url", std::string()).rfind("devtools://", 0) == 0) return true;
    }
    return false;
  };
  test::runUntil(context, devToolsOpen);
  test::runFor(context, 500ms);
  EXPECT_TRUE(devToolsOpen()) << "the tools' window is not closed as a stray page";
}

}  // namespace
}  // namespace kiv
