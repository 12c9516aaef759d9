// The window's native pieces under a real X server (Xvfb with a window
// manager in the test command): each state is drawn, checked for its texts
// and saved as a screenshot next to the test binary.
#include "platform/qt/main_window.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <cstdlib>

#include "my_app/bootstrap_panel.hpp"
#include "my_app/browser_toolbar.hpp"
#include "platform/qt/single_instance.hpp"

namespace kiv {
namespace {

QApplication& application() {
  static int argc = 1;
  static char name[] = "main_window_test";
  static char* argv[] = {name, nullptr};
  // Never destroyed: Qt's own statics may be gone by the time static objects die.
  static auto* app = new QApplication(argc, argv);
  return *app;
}

class QtWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_FAIL() << "these tests need an X display (the test command starts Xvfb)";
    application();
    window = std::make_unique<MainWindow>(actions);
    window->resize(900, 640);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }

  QStringList visibleTexts() const {
    QStringList texts;
    for (auto* label : window->findChildren<QLabel*>()) {
      if (label->isVisibleTo(window.get()) && !label->text().isEmpty()) texts << label->text();
    }
    for (auto* button : window->findChildren<QPushButton*>()) {
      if (button->isVisibleTo(window.get())) texts << button->text();
    }
    return texts;
  }

  void screenshot(const QString& name) {
    QTest::qWait(50);
    QDir().mkpath("screenshots");
    EXPECT_TRUE(window->grab().save("screenshots/" + name + ".png"));
  }

  UserActions actions;
  std::unique_ptr<MainWindow> window;
};

TEST_F(QtWindow, CheckingPageShowsItsText) {
  window->showRootPage(RootPageState::checking, false);
  EXPECT_TRUE(visibleTexts().contains("正在检测运行环境…"));
  screenshot("checking-page");
}

TEST_F(QtWindow, MissingPageOffersDownloadAndRecheck) {
  int rechecks = 0;
  actions.recheckRuntime = [&] { ++rechecks; };
  window = std::make_unique<MainWindow>(actions);
  window->show();
  window->showRootPage(RootPageState::missing, false);
  auto texts = visibleTexts();
  EXPECT_TRUE(texts.contains("缺少 Chromium 运行时"));
  EXPECT_TRUE(texts.contains("下载 Chromium 安装包"));
  EXPECT_TRUE(texts.contains("重新检测"));
  screenshot("missing-page");
  for (auto* button : window->findChildren<QPushButton*>()) {
    if (button->text() == "重新检测") QTest::mouseClick(button, Qt::LeftButton);
  }
  EXPECT_EQ(rechecks, 1);
  window->showRootPage(RootPageState::missing, true);
  for (auto* button : window->findChildren<QPushButton*>()) {
    if (button->text() == "检测中…") EXPECT_FALSE(button->isEnabled());
  }
  EXPECT_TRUE(visibleTexts().contains("检测中…"));
  screenshot("missing-page-rechecking");
}

TEST_F(QtWindow, BootstrapPanelNamesWhatItIsWaitingFor) {
  window->showRootPage(RootPageState::shell, false);
  window->showShellContent(ShellContent::panel, {true, false});
  EXPECT_TRUE(visibleTexts().contains("正在获取访问节点…"));
  screenshot("bootstrap-panel");
  window->showShellContent(ShellContent::panel, {true, true});
  EXPECT_TRUE(visibleTexts().contains("正在打开主站…"));
  window->showShellContent(ShellContent::panel, {false, false});
  EXPECT_FALSE(visibleTexts().contains("正在获取访问节点…"));
}

TEST_F(QtWindow, DisabledToolbarButtonsIgnoreTapsButReloadLongPressWorks) {
  int backs = 0, reloads = 0, longPresses = 0;
  actions.goBack = [&] { ++backs; };
  actions.reload = [&] { ++reloads; };
  actions.reloadLongPress = [&] { ++longPresses; };
  window = std::make_unique<MainWindow>(actions);
  window->show();
  window->showRootPage(RootPageState::shell, false);
  window->setToolbar({false, false});
  auto* toolbar = &window->toolbar();
  QTest::mouseClick(toolbar->backButton(), Qt::LeftButton);
  EXPECT_EQ(backs, 0);
  screenshot("toolbar-back-disabled");
  window->setToolbar({true, false});
  QTest::mouseClick(toolbar->backButton(), Qt::LeftButton);
  EXPECT_EQ(backs, 1);
  auto* reload = toolbar->reloadButton();
  EXPECT_EQ(reload->toolTip(), "刷新（长按打开图片调试）");
  QTest::mouseClick(reload, Qt::LeftButton);
  EXPECT_EQ(reloads, 1);
  QTest::mousePress(reload, Qt::LeftButton);
  QTest::qWait(650);
  QTest::mouseRelease(reload, Qt::LeftButton);
  EXPECT_EQ(longPresses, 1);
  EXPECT_EQ(reloads, 1) << "a long press is not also a tap";
}

TEST_F(QtWindow, ASecondInstanceHandsOverAndTheFirstComesForward) {
  QString name = QString("kestrune-test-%1").arg(QCoreApplication::applicationPid());
  SingleInstance first(name);
  int raised = 0;
  first.listen([&] { ++raised; });
  SingleInstance second(name);
  EXPECT_TRUE(second.handOverToRunning());
  QTRY_COMPARE(raised, 1);
  SingleInstance alone(name + "-nobody");
  EXPECT_FALSE(alone.handOverToRunning());
}

}  // namespace
}  // namespace kiv
