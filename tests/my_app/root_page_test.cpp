#include "my_app/root_page.hpp"

#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/recording_ui.hpp"
#include "webview2_runtime.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

using test::RecordingUi;

class RootPage : public ::testing::Test {
 protected:
  std::shared_ptr<MyApp> make() {
    return std::make_shared<MyApp>(
        context.get_executor(), ui,
        [this] { return checkWebView2RuntimeVersion(context.get_executor(), browserPath); },
        [this](bool installedMeanwhile) {
          ++servicesStarted;
          startedAfterInstall = installedMeanwhile;
        },
        [this] { ++shellsShown; });
  }

  test::LogCapture log;
  boost::asio::io_context context;
  RecordingUi ui;
  std::string browserPath = "/nowhere/chromium";
  int servicesStarted = 0;
  bool startedAfterInstall = false;
  int shellsShown = 0;
};

using Page = RootPageState;

TEST_F(RootPage, WithoutARuntimeTheMissingPageStaysAndNothingStarts) {
  auto app = make();
  app->initState();
  test::runUntil(context, [&] { return ui.pages.size() == 2; });
  EXPECT_EQ(ui.pages[0].first, Page::checking);
  EXPECT_EQ(ui.pages[1].first, Page::missing);
  EXPECT_EQ(servicesStarted, 0);
  EXPECT_EQ(shellsShown, 0);
  EXPECT_TRUE(log.has("[kiv] Chromium runtime not found"));
}

TEST_F(RootPage, ARecheckShowsItsStateAndSwitchesToTheShellOnce) {
  auto app = make();
  app->initState();
  test::runUntil(context, [&] { return app->state() == Page::missing; });
  test::runSync(context, app->_recheck());
  EXPECT_EQ(ui.pages[2], (std::pair{Page::missing, true}));
  EXPECT_EQ(ui.pages[3], (std::pair{Page::missing, false}));
  EXPECT_EQ(servicesStarted, 0);

  browserPath = "/usr/lib/chromium/chromium";  // the user installed it meanwhile
  test::runSync(context, app->_recheck());
  EXPECT_EQ(app->state(), Page::shell);
  EXPECT_EQ(servicesStarted, 1);
  EXPECT_TRUE(startedAfterInstall) << "what ran without a browser may run again";
  EXPECT_EQ(shellsShown, 1);
  test::runSync(context, app->_retryWebView2Check());
  EXPECT_EQ(servicesStarted, 1);
  EXPECT_EQ(shellsShown, 1);
  EXPECT_EQ(ui.pages.back().first, Page::shell);
}

TEST_F(RootPage, AFoundRuntimeGoesStraightToTheShell) {
  browserPath = "/usr/lib/chromium/chromium";
  auto app = make();
  app->initState();
  test::runUntil(context, [&] { return shellsShown == 1; });
  EXPECT_EQ(servicesStarted, 1);
  EXPECT_FALSE(startedAfterInstall);
  EXPECT_TRUE(app->version());
}

}  // namespace
}  // namespace kiv
