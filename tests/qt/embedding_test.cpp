// Chromium's own window embedded under the toolbar, driven by real input
// (xdotool) on the test's X server: typing and a <select> drop-down work.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdlib>

#include "alidns/webview_desktop_layout.hpp"
#include "platform/qt/main_window.hpp"
#include "support/chromium_fixture.hpp"
#include "support/qt_application.hpp"
#include "world.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

class Embedding : public test::ChromiumFixture {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY"))
      GTEST_SKIP() << "no X display, and Xvfb is not installed to give one";
    test::application();
    UserActions actions;
    actions.contentAreaChanged = [this](ContentArea area) {
      lastArea = area;
      if (areaChanged) areaChanged(area);
    };
    window = std::make_unique<MainWindow>(actions);
    window->resize(1000, 700);
    window->move(50, 50);
    window->show();
    ASSERT_TRUE(
        QTest::qWaitForWindowExposed(window.get(), 15000));  // a busy display can be slow to map it
    window->showRootPage(RootPageState::shell, false);
    window->showShellContent(ShellContent::webView, {});
  }

  // Runs the core loop and Qt's events together until `done` or the limit.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      context.restart();
      context.run_for(5ms);
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
  }

  void pump(const std::function<bool()>& done, std::chrono::milliseconds limit,
            const std::string& what) {
    if (!pumpUntil(done, limit)) throw std::runtime_error("timed out waiting for " + what);
  }

  std::shared_ptr<ChromiumWebView> startEmbedded(std::string url = "") {
    auto launch = options({resolverRules()});
    launch.headless = false;
    launch.onSpawned = [this](pid_t pid) { window->embedBrowser(pid); };
    std::shared_ptr<ChromiumBrowser> started;
    boost::asio::co_spawn(
        context, ChromiumBrowser::launch(context.get_executor(), launch),
        [&](std::exception_ptr, std::shared_ptr<ChromiumBrowser> b) { started = b; });
    pump([&] { return started != nullptr; }, 20s, "Chromium");
    browser = started;
    std::shared_ptr<ChromiumWebView> webView;
    boost::asio::co_spawn(
        context, browser->createWebView(),
        [&](std::exception_ptr, std::shared_ptr<ChromiumWebView> w) { webView = w; });
    pump([&] { return webView && window->browserContainer(); }, 20s, "the embedded web view");
    bool stopped = false;
    webView->onLoadStop = [&](const std::string&) { stopped = true; };
    if (url.empty()) url = site("/layer/form.html");
    boost::asio::co_spawn(context, webView->loadUrl(url), boost::asio::detached);
    pump([&] { return stopped; }, 20s, "the page's load");
    webView->onLoadStop = nullptr;
    return webView;
  }

  Json value(WebView& webView, const std::string& script) {
    std::optional<std::optional<Json>> result;
    boost::asio::co_spawn(context, webView.evaluate(script),
                          [&](std::exception_ptr, std::optional<Json> v) { result = v; });
    pump([&] { return result.has_value(); }, 20s, script);
    return result->value_or(Json());
  }

  // Evaluates in the page's one frame of another origin, through its own DevTools session.
  Json valueInFrame(const std::string& script) {
    auto call = [&](const char* method, Json params, std::string session) {
      std::optional<Json> answer;
      boost::asio::co_spawn(
          context, browser->connection().call(method, std::move(params), std::move(session)),
          [&](std::exception_ptr error, Json got) { answer = error ? Json() : got; });
      pump([&] { return answer.has_value(); }, 10s, method);
      return *answer;
    };
    std::string frame;
    pump(
        [&] {
          for (const auto& target :
               call("Target.getTargets", Json::object(), "").value("targetInfos", Json::array())) {
            if (target.value("type", "") == "iframe") frame = target.value("targetId", "");
          }
          return !frame.empty();
        },
        10s, "the player frame");
    auto attached = call("Target.attachToTarget", {{"targetId", frame}, {"flatten", true}}, "");
    auto session = attached.is_object() ? attached.value("sessionId", "") : "";
    auto result =
        call("Runtime.evaluate",
             {{"expression", script}, {"returnByValue", true}, {"awaitPromise", true}}, session);
    call("Target.detachFromTarget", {{"sessionId", session}}, "");
    return result.contains("result") ? result["result"].value("value", Json()) : Json();
  }

  void xdotool(const std::string& arguments) {
    ASSERT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments;
    QTest::qWait(100);
  }

  std::unique_ptr<MainWindow> window;
  ContentArea lastArea;
  std::function<void(ContentArea)> areaChanged;
};

TEST_F(Embedding, KeysAndDropDownsReachThePageInsideTheWindow) {
  auto webView = startEmbedded();
  auto* container = window->browserContainer();
  ASSERT_TRUE(container);
  EXPECT_TRUE(container->isVisible());
  QDir().mkpath("screenshots");

  // Typing goes where the X focus is: into the page once Chromium's window holds it.
  pump([&] { return value(*webView, "document.hasFocus()") == true; }, 5s, "the page's focus");
  // On a busy display the first key can still reach the toolkit's window
  // while X hands the focus over: a user would type it again, and so do we.
  auto text = [&] { return value(*webView, "document.getElementById('text').value"); };
  bool typed = false;
  for (int attempt = 0; attempt < 4 && !typed; ++attempt) {
    value(*webView, "document.getElementById('text').value = ''");
    xdotool("type --delay 30 hello");
    typed = pumpUntil([&] { return text() == "hello"; }, 1500ms);
  }
  EXPECT_TRUE(typed) << "the page holds " << text();

  auto box = value(*webView,
                   "(() => { const r = document.getElementById('choice').getBoundingClientRect();"
                   " return [r.left + r.width / 2, r.top + r.height / 2]; })()");
  auto origin = container->mapToGlobal(QPoint(0, 0));
  int x = origin.x() + int(box[0].get<double>());
  int y = origin.y() + int(box[1].get<double>());
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  QTest::qWait(400);
  xdotool("key Down Down Return");
  pump([&] { return value(*webView, "document.getElementById('choice').value") == "three"; }, 5s,
       "the chosen option");
  // The whole screen, since Chromium's window is not Qt's to grab.
  EXPECT_EQ(std::system("import -window root screenshots/embedded-web-view.png"), 0);
}

// The player's full screen, asked for by a double click in its frame (another
// origin), fills the web view's own area below the toolbar; the window keeps
// its place and size, and Esc leaves as in plain Chromium.
TEST_F(Embedding, ThePlayersFullScreenFillsTheContentAreaAndEscLeavesIt) {
  auto webView = startEmbedded(site("/player/1/2/3/456"));
  auto* container = window->browserContainer();
  ASSERT_TRUE(container);
  QDir().mkpath("screenshots");
  value(*webView, R"((() => {
      window.changes = 0;
      document.addEventListener('fullscreenchange', () => window.changes++);
      return true;
    })())");
  // The match, as the site's page hands it to its player; the picture plays before the double
  // click.
  // The frame's own page, not the blank document a frame starts with.
  bool frameReady = false;
  for (int attempt = 0; attempt < 100 && !frameReady; ++attempt) {
    frameReady = valueInFrame("typeof playerStats === 'object'") == true;
    if (!frameReady) QTest::qWait(100);
  }
  ASSERT_TRUE(frameReady) << "the player frame's page";
  auto playing = valueInFrame(R"(new Promise(resolve => {
      window.postMessage(JSON.stringify({ action: 'sendMatchData', data: { matchinfo: { live_urls: [
          { status: 1, url: 'https://)" +
                              std::string(testworld::kCdnHost) + R"(/live/456.flv' }] } } }), '*');
      const waited = performance.now();
      const check = () => playerStats.played > 1 || performance.now() - waited > 15000 ? resolve(playerStats.played > 1)
                                                                                      : setTimeout(check, 100);
      check();
    }))");
  ASSERT_EQ(playing, true) << "the live picture plays in the player frame";
  auto before = window->frameGeometry();
  auto origin = container->mapToGlobal(QPoint(0, 0));
  auto centre =
      value(*webView,
            "(() => { const r = document.getElementById('player').getBoundingClientRect();"
            " return [r.left + r.width / 2, r.top + r.height / 2]; })()");
  auto full = "document.fullscreenElement === document.getElementById('player')";
  // As with typing, the first click on a busy display may reach the window
  // before the page: a user would double-click again, and so do we.
  bool entered = false;
  for (int attempt = 0; attempt < 3 && !entered; ++attempt) {
    xdotool("mousemove " + std::to_string(origin.x() + int(centre[0].get<double>())) + " " +
            std::to_string(origin.y() + int(centre[1].get<double>())) +
            " click --repeat 2 --delay 80 1");
    entered = pumpUntil([&] { return value(*webView, full) == true; }, 2s);
  }
  ASSERT_TRUE(entered) << "full screen";
  QTest::qWait(500);  // the picture settles at its new size
  auto filled =
      value(*webView,
            "(() => { const r = document.getElementById('player').getBoundingClientRect();"
            " return [r.width, r.height, changes]; })()");
  EXPECT_EQ(filled, Json::array({container->width(), container->height(), 1}))
      << "the whole area, once";
  EXPECT_EQ(window->frameGeometry(), before) << "the window stays as it was";
  EXPECT_FALSE(window->isFullScreen());
  // The whole screen, to show the picture over the whole area and nothing outside the window.
  EXPECT_EQ(valueInFrame("playerStats.errors.length"), 0);
  EXPECT_EQ(std::system("import -window root screenshots/player-full-screen.png"), 0);

  // On a busy display a key can be lost as a click can: the user presses again.
  bool left = false;
  for (int attempt = 0; attempt < 3 && !left; ++attempt) {
    if (attempt > 0) {
      xdotool("click 1");  // the keys go where the pointer gave the focus
      QTest::qWait(300);   // once the focus has moved there
    }
    xdotool("key Escape");
    left = pumpUntil([&] { return value(*webView, "document.fullscreenElement === null") == true; },
                     4s);
  }
  ASSERT_TRUE(left) << "leaving full screen";
  auto restored =
      value(*webView, "[document.getElementById('player').getBoundingClientRect().width, changes]");
  EXPECT_EQ(restored, Json::parse("[640, 2]"));
  EXPECT_EQ(window->frameGeometry(), before);
}

// In a window narrower than the layout's minimum the site lays out at 1280
// CSS pixels, the whole width shown scaled to the area, and a click lands
// where the user sees it; widened, the page lays out at the area's width.
TEST_F(Embedding, ANarrowWindowShowsTheWholeTwelveEightyLayoutScaledAndClicksLandWhereSeen) {
  auto webView = startEmbedded();
  auto* container = window->browserContainer();
  ASSERT_TRUE(container);
  QDir().mkpath("screenshots");
  areaChanged = [&](ContentArea area) {
    boost::asio::co_spawn(context, fitDesktopLayout(webView, area), boost::asio::detached);
  };
  areaChanged(lastArea);
  ASSERT_LT(lastArea.width, 1280);
  pump([&] { return value(*webView, "innerWidth") == 1280; }, 5s, "the 1280 layout");
  value(*webView, R"((() => {
      const edge = document.createElement('div');
      edge.id = 'edge';
      edge.style.cssText = 'position: fixed; top: 40px; left: 1200px; width: 80px; height: 80px; background: rgb(200, 0, 0)';
      edge.onclick = e => { window.clickedAt = e.clientX; };
      document.body.append(edge);
      return true;
    })())");
  // The red square's middle, 1240 CSS pixels in, is this far into the area on the screen.
  double scale = static_cast<double>(container->width()) / 1280;
  auto origin = container->mapToGlobal(QPoint(0, 0));
  bool clicked = false;
  for (int attempt = 0; attempt < 3 && !clicked; ++attempt) {
    xdotool("mousemove " + std::to_string(origin.x() + int(1240 * scale)) + " " +
            std::to_string(origin.y() + int(80 * scale)) + " click 1");
    clicked =
        pumpUntil([&] { return value(*webView, "window.clickedAt !== undefined") == true; }, 2s);
  }
  ASSERT_TRUE(clicked) << "the click reached the square";
  EXPECT_NEAR(value(*webView, "clickedAt").get<double>(), 1240, 3);
  EXPECT_EQ(std::system("import -window root screenshots/narrow-window-layout.png"), 0);

  window->resize(1400, 700);
  pump([&] { return value(*webView, "innerWidth") == container->width(); }, 5s,
       "the area's own width");
  EXPECT_GE(container->width(), 1280);
}

}  // namespace
}  // namespace kiv
