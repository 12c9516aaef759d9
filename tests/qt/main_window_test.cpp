// The window's native pieces under a real X server (Xvfb with a window
// manager in the test command): each state is drawn, checked for its texts
// and saved as a screenshot next to the test binary.
#include "platform/qt/main_window.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <cstdlib>

#include "my_app/bootstrap_panel.hpp"
#include "my_app/browser_toolbar.hpp"
#include "platform/qt/external_link_dialog.hpp"
#include "platform/qt/image_debug_sheet.hpp"
#include "platform/qt/image_picker.hpp"
#include "platform/qt/load_failure_page.hpp"
#include "platform/qt/qt_window_system.hpp"
#include "platform/qt/single_instance.hpp"
#include "support/log_capture.hpp"
#include "support/qt_application.hpp"
#include "support/temp_dir.hpp"

namespace kiv {
namespace {

// A busy display can take longer than Qt's default five seconds to map a window.
constexpr int kExposeLimitMs = 15000;

// Gives each test a shown MainWindow. A test that needs a callback sets it in actions first and
// then replaces window, so that the new window is built with the callback in place.
class QtWindow : public ::testing::Test {
 protected:
  // A skip or a failed assertion in here also keeps the test body from running, so no test goes on
  // with a null or unexposed window.
  void SetUp() override {
    if (!std::getenv("DISPLAY"))
      GTEST_SKIP() << "no X display, and Xvfb is not installed to give one";
    test::application();
    window = std::make_unique<MainWindow>(actions);
    window->resize(900, 640);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), kExposeLimitMs));
  }

  // Collects the texts of labels and buttons at any depth. isVisibleTo asks whether a widget would
  // show if the window did, so pages that are switched away drop out, while a window that was just
  // rebuilt and is not yet mapped can already be checked.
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
    // Runs the event loop for a moment, so that pending layout and painting are done before the
    // grab.
    QTest::qWait(50);
    QDir().mkpath("screenshots");
    EXPECT_TRUE(window->grab().save("screenshots/" + name + ".png"));
  }

  // Declared before window and therefore destroyed after it.
  UserActions actions;
  std::unique_ptr<MainWindow> window;
};

TEST_F(QtWindow, CheckingPageShowsItsText) {
  window->showRootPage(RootPageState::checking, false);
  EXPECT_TRUE(visibleTexts().contains("正在检测运行环境…"));
  screenshot("checking-page");
}

TEST_F(QtWindow, TheLoadFailurePageNamesHostAndErrorAndRetries) {
  int retries = 0;
  actions.retryLoad = [&] { ++retries; };
  window = std::make_unique<MainWindow>(actions);
  window->show();
  window->showRootPage(RootPageState::shell, false);
  // The last flag picks the title: true gives the one about a secure connection, false the plain
  // one used further down. The tags in the host would vanish from view if a label took them as
  // rich text.
  window->showLoadFailure({"www.<b>kivsite</b>.test", "net::ERR_CERT_AUTHORITY_INVALID", true});
  auto& page = window->loadFailurePage();
  EXPECT_TRUE(page.isVisibleTo(window.get()));
  EXPECT_EQ(page.title(), "无法安全地连接到 www.<b>kivsite</b>.test")
      << "shown as text, never as markup";
  EXPECT_TRUE(page.detail().contains("net::ERR_CERT_AUTHORITY_INVALID"));
  screenshot("load-failure-page");
  // QTest delivers the click before it returns, so the count can be compared at once, without
  // waiting.
  QTest::mouseClick(&page.retryButton(), Qt::LeftButton);
  EXPECT_EQ(retries, 1);
  window->showLoadFailure({"www.kivsite.test", "net::ERR_CONNECTION_REFUSED", false});
  EXPECT_EQ(page.title(), "无法打开 www.kivsite.test");
  // Moving on to other content has to take the failure page away; nothing hides it explicitly.
  window->showShellContent(ShellContent::webView, {});
  EXPECT_FALSE(page.isVisibleTo(window.get()));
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
  // Clicks every button with this text, so the count of 1 below also shows that just one such
  // button acted.
  for (auto* button : window->findChildren<QPushButton*>()) {
    if (button->text() == "重新检测") QTest::mouseClick(button, Qt::LeftButton);
  }
  EXPECT_EQ(rechecks, 1);
  window->showRootPage(RootPageState::missing, true);
  for (auto* button : window->findChildren<QPushButton*>()) {
    if (button->text() == "检测中…") {
      EXPECT_FALSE(button->isEnabled());
    }
  }
  // Needed beside the loop above, which checks nothing if no button carries this text.
  EXPECT_TRUE(visibleTexts().contains("检测中…"));
  screenshot("missing-page-rechecking");
}

TEST_F(QtWindow, BootstrapPanelNamesWhatItIsWaitingFor) {
  window->showRootPage(RootPageState::shell, false);
  // Both flags shape the text: {true, false} speaks of fetching access nodes, {true, true} of
  // opening the main site, and with both off the first text must be gone.
  window->showShellContent(ShellContent::panel, {true, false});
  EXPECT_TRUE(visibleTexts().contains("正在获取访问节点…"));
  screenshot("bootstrap-panel");
  window->showShellContent(ShellContent::panel, {true, true});
  EXPECT_TRUE(visibleTexts().contains("正在打开主站…"));
  window->showShellContent(ShellContent::panel, {false, false});
  EXPECT_FALSE(visibleTexts().contains("正在获取访问节点…"));
}

TEST_F(QtWindow, TheProgressIndicatorSaysWhatItWaitsFor) {
  window->showRootPage(RootPageState::shell, false);
  window->showShellContent(ShellContent::progress, {});
  const std::string note = "正在连接 www.kivsite.test…\n若一直无法打开，将自动改用备用站点。";
  window->showWaitingNote(note);
  // The note has to sit in one label, line break included, because visibleTexts returns each
  // label's text whole.
  EXPECT_TRUE(visibleTexts().contains(QString::fromStdString(note)));
  screenshot("progress-waiting-note");
  window->showWaitingNote("");
  EXPECT_FALSE(visibleTexts().contains(QString::fromStdString(note)));
}

TEST_F(QtWindow, DisabledToolbarButtonsIgnoreTapsButReloadLongPressWorks) {
  int backs = 0, reloads = 0, longPresses = 0;
  actions.goBack = [&] { ++backs; };
  actions.reload = [&] { ++reloads; };
  actions.reloadLongPress = [&] { ++longPresses; };
  window = std::make_unique<MainWindow>(actions);
  window->show();
  window->showRootPage(RootPageState::shell, false);
  // The first flag governs the back button: the same click counts for nothing here and once after
  // {true, false}.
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
  // Press and release are sent apart to hold the button for 650 ms, which must outlast its
  // long-press delay. qWait keeps the event loop running, so a timer can fire during the hold. The
  // release must then not count as a tap, and reloads stays at the 1 from the click before.
  QTest::mousePress(reload, Qt::LeftButton);
  QTest::qWait(650);
  QTest::mouseRelease(reload, Qt::LeftButton);
  EXPECT_EQ(longPresses, 1);
  EXPECT_EQ(reloads, 1) << "a long press is not also a tap";
}

TEST_F(QtWindow, ASecondInstanceHandsOverAndTheFirstComesForward) {
  // The process id keeps test runs that happen at the same time from reaching each other's
  // listener.
  QString name = QString("kestrune-test-%1").arg(QCoreApplication::applicationPid());
  SingleInstance first(name);
  int raised = 0;
  first.listen([&] { ++raised; });
  SingleInstance second(name);
  EXPECT_TRUE(second.handOverToRunning());
  // The hand-over reaches the first instance through the event loop, which this macro keeps
  // turning while it waits.
  QTRY_COMPARE(raised, 1);
  // Nobody listens under this name, so the hand-over must report failure, which tells a caller
  // that it is the only instance.
  SingleInstance alone(name + "-nobody");
  EXPECT_FALSE(alone.handOverToRunning());
}

// Returns the first button below root whose text matches exactly, or null. Callers pass the result
// straight to a click, so a changed caption has to be changed in the tests too.
QPushButton* buttonNamed(QWidget* root, const QString& text) {
  for (auto* button : root->findChildren<QPushButton*>()) {
    if (button->text() == text) return button;
  }
  return nullptr;
}

TEST_F(QtWindow, ExternalLinkDialogAnswersAndStacks) {
  std::vector<bool> answers;
  // Shown with show(), which returns at once, so a second dialog can open while this one still
  // waits for its answer.
  auto* first = new ExternalLinkDialog(
      "https://elsewhere.example/a", [&](bool open) { answers.push_back(open); }, window.get());
  first->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(first, kExposeLimitMs));
  QStringList texts;
  for (auto* label : first->findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains("打开外部链接"));
  EXPECT_TRUE(texts.contains("是否在系统浏览器中打开此链接？"));
  EXPECT_TRUE(texts.contains("https://elsewhere.example/a"));
  QDir().mkpath("screenshots");
  first->grab().save("screenshots/external-link-dialog.png");

  auto* second = new ExternalLinkDialog(
      "https://elsewhere.example/b", [&](bool open) { answers.push_back(open); }, window.get());
  second->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(second, kExposeLimitMs));
  // The later dialog is answered first. Answers are stored in the order they are given, so
  // answers[0] belongs to the second dialog and answers[1] to the first.
  QTest::mouseClick(buttonNamed(second, "浏览器打开"), Qt::LeftButton);
  QTRY_COMPARE(answers.size(), std::size_t(1));
  EXPECT_TRUE(answers[0]);
  QTest::keyClick(first, Qt::Key_Escape);
  QTRY_COMPARE(answers.size(), std::size_t(2));
  EXPECT_FALSE(answers[1]) << "Escape counts as staying";
}

TEST_F(QtWindow, ImageDebugSheetListsClearsAndCopies) {
  int clears = 0;
  actions.clearImageDebug = [&] { ++clears; };
  window = std::make_unique<MainWindow>(actions);
  window->resize(900, 640);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), kExposeLimitMs));
  auto& sheet = window->imageDebugSheet();
  window->showImageDebug({}, false);
  EXPECT_FALSE(sheet.isVisible()) << "an update alone does not open the panel";
  window->showImageDebug({}, true);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet, kExposeLimitMs));
  EXPECT_EQ(sheet.title(), "图片加载调试（失败 0 条）");
  // The sheet opens at a share of 0.72 of the window: 460.8 pixels for a height of 640. The
  // tolerance of 1 allows for whole pixels.
  EXPECT_NEAR(sheet.height(), window->height() * 0.72, 1.0);
  bool emptyShown = false;
  for (auto* label : sheet.findChildren<QLabel*>()) {
    // Collected over all labels, since their order is not fixed. isVisible, unlike isVisibleTo, is
    // true only when the sheet itself is on screen.
    emptyShown |= label->text() == "暂无日志\n正常浏览后若图片裂开会出现记录" && label->isVisible();
  }
  EXPECT_TRUE(emptyShown);

  int exports = 0;
  // The last member makes the export text and numbers its calls, which lets the test see when and
  // how often it runs.
  ImageDebugView view{2,
                      {{2, "[page] 页面 img 加载失败", "https://img.example/a.png"},
                       {1, "[page] 自动重试加载", ""}},
                      [&] { return "exported log " + std::to_string(++exports); }};
  window->showImageDebug(view, false);
  EXPECT_EQ(sheet.title(), "图片加载调试（失败 2 条）");
  QDir().mkpath("screenshots");
  sheet.grab().save("screenshots/image-debug-sheet.png");
  QTest::mouseClick(buttonNamed(&sheet, "复制"), Qt::LeftButton);
  // The number 1 proves that neither the update nor the drawing asked for the export, and that
  // copying asked just once.
  EXPECT_EQ(QApplication::clipboard()->text(), "exported log 1") << "made when copied";
  EXPECT_TRUE(sheet.messageShown());
  // The message has to go away by itself within the three seconds; the macro runs the event loop
  // meanwhile.
  QTRY_VERIFY_WITH_TIMEOUT(!sheet.messageShown(), 3000);
  QTest::mouseClick(buttonNamed(&sheet, "清空"), Qt::LeftButton);
  EXPECT_EQ(clears, 1);
  // Caught in its middle, the sheet follows the pointer from there.
  QPoint middle(sheet.width() / 2, sheet.height() / 2);
  // A real press goes to the child under the pointer, not to the sheet, so the drag must also work
  // from there. childAt returns null over bare sheet, hence the fallback, and the point is mapped
  // into the target's own coordinates.
  auto* under = sheet.childAt(middle);
  QWidget* target = under ? under : &sheet;
  QPoint at = target->mapFrom(&sheet, middle);
  int drag = int(window->height() * 0.1);
  QTest::mousePress(target, Qt::LeftButton, {}, at);
  // Built by hand so that it carries the left button as held, which makes the move a drag.
  QMouseEvent move(QEvent::MouseMove, QPointF(at + QPoint(0, drag)),
                   QPointF(target->mapToGlobal(at + QPoint(0, drag))), Qt::LeftButton,
                   Qt::LeftButton, {});
  QApplication::sendEvent(target, &move);
  QTest::mouseRelease(target, Qt::LeftButton, {}, at + QPoint(0, drag));
  // Dragging down by a tenth of the window's height, 64 pixels of 640, takes 0.10 off the opening
  // share of 0.72.
  EXPECT_NEAR(sheet.share(), 0.62, 0.02);
  // Shares are held between 0.40 and 0.92, so 0.2 is raised to the lower bound and 0.99 cut to the
  // upper one.
  sheet.setShare(0.2);
  EXPECT_DOUBLE_EQ(sheet.share(), 0.40);
  sheet.setShare(0.99);
  EXPECT_DOUBLE_EQ(sheet.share(), 0.92);
}

// The placement's sizes are the frame's, and the window takes them even where
// they are smaller than its usual minimum (small screens, large scaling).
TEST_F(QtWindow, TheWindowsFrameFitsSmallWorkAreas) {
  // Waits until the window manager has added its title bar. Before that the frame and the content
  // have the same geometry, and bounds meant for the frame could not be converted correctly.
  QTRY_VERIFY_WITH_TIMEOUT(window->frameGeometry().height() > window->geometry().height(), 3000);
  QtWindowSystem system(*window);
  // The third area does not start at the origin, so centring has to add the area's own offset.
  const WindowRect workAreas[] = {
      {0, 0, 1093, 574}, {0, 0, 1024, 600}, {100, 40, 900, 500}, {0, 0, 1600, 1000}};
  for (const auto& work : workAreas) {
    auto size = resolveDesktopWindowSize(work);
    auto at = _centerInWorkArea(size, work);
    system.setBounds({at.left, at.top, size.width, size.height});
    QRect expected(at.left, at.top, size.width, size.height);
    // The window manager applies moves and sizes asynchronously, so the comparison is repeated
    // until it holds or three seconds pass.
    QTRY_COMPARE_WITH_TIMEOUT(window->frameGeometry(), expected, 3000);
    EXPECT_TRUE(
        QRect(work.left, work.top, work.width, work.height).contains(window->frameGeometry()))
        << work.width << "x" << work.height;
  }
}

// The shell page's first frame shows the window (once) in its normal place.
TEST(QtWindowStart, TheShellsFirstFrameShowsTheWindowInItsPlace) {
  // Does without the QtWindow fixture, whose SetUp shows the window itself. Here no show() is
  // called, and the window must appear because the shell page was chosen.
  if (!std::getenv("DISPLAY"))
    GTEST_SKIP() << "no X display, and Xvfb is not installed to give one";
  test::application();
  MainWindow window{UserActions{}};
  window.showRootPage(RootPageState::shell, false);
  QTRY_VERIFY_WITH_TIMEOUT(window.isVisible(), 3000);
  QTRY_VERIFY_WITH_TIMEOUT(window.frameGeometry().height() > window.geometry().height(), 3000);
  auto work = QGuiApplication::primaryScreen()->availableGeometry();
  auto size = resolveDesktopWindowSize({work.x(), work.y(), work.width(), work.height()});
  // Only the size is compared; the position is left open.
  QTRY_COMPARE_WITH_TIMEOUT(window.frameGeometry().size(), QSize(size.width, size.height), 3000);
}

TEST(PickedImage, IsReadWithItsNameTypeAndContent) {
  test::TempDir temp;
  auto path = temp / "pixel.png";
  const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                               0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  // The length is passed explicitly because the data contains zero bytes: built as a C string it
  // would end after the first 8 of its 16 bytes.
  test::writeFile(path, std::string(reinterpret_cast<const char*>(png), sizeof png));
  auto picked = readPickedImage(QString::fromStdString(path.string()));
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->name, "pixel.png");
  EXPECT_EQ(picked->mime, "image/png");
  // Compared after decoding, since base64 turns these 16 bytes into 24 characters.
  EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(picked->base64)).size(),
            int(sizeof png));
}

TEST(PickedImage, TooLargeOrUnreadableFilesAreRefusedWithALogLine) {
  // Both refusals return an empty result, so only the captured log lines tell the two causes
  // apart.
  test::LogCapture log;
  test::TempDir temp;
  auto big = temp / "big.jpg";
  test::writeFile(big, "x");
  // Grows the one-byte file to a single byte over the limit without writing that much data. The
  // file has to exist first, as resize_file does not create one.
  std::filesystem::resize_file(big, kMaxPickedImageBytes + 1);
  EXPECT_FALSE(readPickedImage(QString::fromStdString(big.string())));
  EXPECT_TRUE(log.has("[file-bridge] picked file too large"));
  EXPECT_FALSE(readPickedImage(QString::fromStdString((temp / "missing.png").string())));
  EXPECT_TRUE(log.has("[file-bridge] cannot read picked file"));
}

}  // namespace
}  // namespace kiv
