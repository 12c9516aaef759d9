// Chromium's own window embedded under the toolbar, driven by real input
// (xdotool) on the test's X server: typing and a <select> drop-down work.
#include <gtest/gtest.h>

#include <QApplication>

#include "support/qt_application.hpp"
#include <QTest>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdlib>

#include "platform/qt/main_window.hpp"
#include "support/chromium_fixture.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

class Embedding : public test::ChromiumFixture {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display, and Xvfb is not installed to give one";
    test::application();
    window = std::make_unique<MainWindow>(UserActions{});
    window->resize(1000, 700);
    window->move(50, 50);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 15000));  // a busy display can be slow to map it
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

  void pump(const std::function<bool()>& done, std::chrono::milliseconds limit, const std::string& what) {
    if (!pumpUntil(done, limit)) throw std::runtime_error("timed out waiting for " + what);
  }

  std::shared_ptr<ChromiumWebView> startEmbedded() {
    auto launch = options({resolverRules()});
    launch.headless = false;
    launch.onSpawned = [this](pid_t pid) { window->embedBrowser(pid); };
    std::shared_ptr<ChromiumBrowser> started;
    boost::asio::co_spawn(context, ChromiumBrowser::launch(context.get_executor(), launch),
                          [&](std::exception_ptr, std::shared_ptr<ChromiumBrowser> b) { started = b; });
    pump([&] { return started != nullptr; }, 20s, "Chromium");
    browser = started;
    std::shared_ptr<ChromiumWebView> webView;
    boost::asio::co_spawn(context, browser->createWebView(),
                          [&](std::exception_ptr, std::shared_ptr<ChromiumWebView> w) { webView = w; });
    pump([&] { return webView && window->browserContainer(); }, 20s, "the embedded web view");
    bool stopped = false;
    webView->onLoadStop = [&](const std::string&) { stopped = true; };
    boost::asio::co_spawn(context, webView->loadUrl(site("/layer/form.html")), boost::asio::detached);
    pump([&] { return stopped; }, 20s, "the form's load");
    webView->onLoadStop = nullptr;
    return webView;
  }

  Json value(ChromiumWebView& webView, const std::string& script) {
    std::optional<std::optional<Json>> result;
    boost::asio::co_spawn(context, webView.evaluate(script),
                          [&](std::exception_ptr, std::optional<Json> v) { result = v; });
    pump([&] { return result.has_value(); }, 20s, script);
    return result->value_or(Json());
  }

  void xdotool(const std::string& arguments) {
    ASSERT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments;
    QTest::qWait(100);
  }

  std::unique_ptr<MainWindow> window;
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

  auto box = value(*webView, "(() => { const r = document.getElementById('choice').getBoundingClientRect();"
                             " return [r.left + r.width / 2, r.top + r.height / 2]; })()");
  auto origin = container->mapToGlobal(QPoint(0, 0));
  int x = origin.x() + int(box[0].get<double>());
  int y = origin.y() + int(box[1].get<double>());
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  QTest::qWait(400);
  xdotool("key Down Down Return");
  pump([&] { return value(*webView, "document.getElementById('choice').value") == "three"; }, 5s, "the chosen option");
  // The whole screen, since Chromium's window is not Qt's to grab.
  EXPECT_EQ(std::system("import -window root screenshots/embedded-web-view.png"), 0);
}

}  // namespace
}  // namespace kiv
