// The layout and uploader page scripts in real headless Chromium.
#include <gtest/gtest.h>

#include "alidns/webview_desktop_layout.hpp"
#include "alidns/webview_file_picker_bridge.hpp"
#include "support/chromium_fixture.hpp"
#include "support/recording_ui.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::runSync;

class PageScripts : public test::ChromiumFixture {
 protected:
  std::shared_ptr<ChromiumWebView> startWithLayout(const std::string& windowSize) {
    auto webView = start({resolverRules(), "--window-size=" + windowSize});
    runSync(context, webView->addUserScript({buildDesktopLayoutPatchScript(), true, true}));
    return webView;
  }
  std::string viewport(ChromiumWebView& webView) {
    return eval(webView, "document.querySelector('meta[name=\"viewport\"]').content").get<std::string>();
  }
};

TEST_F(PageScripts, NarrowWindowsLayOutAtTwelveEightyAndAViewportIsAdded) {
  auto webView = startWithLayout("900,700");
  load(*webView, site("/layer/plain.html"));
  EXPECT_EQ(viewport(*webView), "width=1280, initial-scale=1, maximum-scale=1, user-scalable=no");
  EXPECT_EQ(eval(*webView, "document.querySelectorAll('meta[name=\"viewport\"]').length"), 1);
}

TEST_F(PageScripts, WideWindowsKeepTheirWidth) {
  auto webView = startWithLayout("1600,900");
  load(*webView, site("/layer/plain.html"));
  EXPECT_EQ(viewport(*webView), "width=1600, initial-scale=1, maximum-scale=1, user-scalable=no");
}

TEST_F(PageScripts, ARouteChangeRewritesAReplacedViewportButAFragmentDoesNot) {
  auto webView = startWithLayout("900,700");
  load(*webView, site("/layer/uploader.html"));
  eval(*webView, "document.querySelector('meta[name=\"viewport\"]').content = 'width=375'; "
                 "history.replaceState(null, '', '#chat'); true");
  test::runFor(context, 600ms);
  EXPECT_EQ(viewport(*webView), "width=375");
  eval(*webView, "history.pushState({}, '', '/layer/uploader.html?tab=2'); true");
  test::runUntil(context, [&] { return viewport(*webView).rfind("width=1280", 0) == 0; }, 2s);
  runSync(context, webView->evaluate(buildDesktopLayoutPatchScript()));
  EXPECT_EQ(eval(*webView, "typeof window.__kivBumpDesktopLayout"), "function");
}

TEST(FilePickerMime, FollowsTheNameEnding) {
  const std::pair<const char*, const char*> cases[] = {{"a.png", "image/png"}, {"A.PNG", "image/png"},
                                                       {"b.gif", "image/gif"}, {"c.webp", "image/webp"},
                                                       {"d.heic", "image/heic"}, {"e.bmp", "image/bmp"},
                                                       {"f.jpeg", "image/jpeg"}, {"noext", "image/jpeg"}};
  for (auto [name, mime] : cases) EXPECT_EQ(_mimeForName(name), mime) << name;
}

TEST_F(PageScripts, TheUploaderGetsTheFilePickedNatively) {
  auto webView = start();
  test::RecordingUi ui;
  registerFilePickerHandler(*webView, ui);
  load(*webView, site("/layer/uploader.html"));
  runSync(context, injectFilePickerBridge(webView));
  runSync(context, injectFilePickerBridge(webView));  // a second run in one document changes nothing

  eval(*webView, "document.getElementById('outside').click(); true");
  test::runFor(context, 200ms);
  EXPECT_TRUE(ui.pickAnswers.empty()) << "clicks outside an uploader are not touched";

  eval(*webView, "document.getElementById('button').click(); true");
  test::runUntil(context, [&] { return ui.pickAnswers.size() == 1; });
  ui.pickAnswers[0](PickedImage{"photo.PNG", "", "iVBORw0KGgo="});
  test::runUntil(context, [&] { return eval(*webView, "window.__picked || ''") != ""; });
  EXPECT_EQ(eval(*webView, "window.__picked"), "photo.PNG image/png 8");

  eval(*webView, "document.getElementById('button').click(); true");
  test::runUntil(context, [&] { return ui.pickAnswers.size() == 2; });
  ui.pickAnswers[1](PickedImage{"", "", ""});  // nothing picked
  test::runFor(context, 200ms);
  EXPECT_EQ(eval(*webView, "window.__picked"), "photo.PNG image/png 8");
}

}  // namespace
}  // namespace kiv
