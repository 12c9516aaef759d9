#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kiv {

enum class RootPageState { checking, missing, shell };
enum class ShellContent { progress, panel, webView, loadFailure };

struct ToolbarState {
  bool canGoBack = false;
  bool canGoForward = false;
  bool operator==(const ToolbarState&) const = default;
};

struct PanelState {
  bool loading = true;
  bool fixedSiteMode = false;
};

// A page of the site that could not be loaded, shown by the shell in place
// of Chromium's own error page (which may offer a way past a bad certificate).
struct LoadFailureView {
  std::string host;
  std::string error;  // Chromium's error name, such as net::ERR_CERT_AUTHORITY_INVALID
  bool certificate = false;
};

// An image the user picked with the system's file dialog.
struct PickedImage {
  std::string name;
  std::string mime;
  std::string base64;
};

// What the image-debug panel shows: a copy of the log at one moment.
struct ImageDebugView {
  struct Tile {
    int level = 0;  // 0 info, 1 warn, 2 error
    std::string text;
    std::string url;
  };
  int failCount = 0;
  std::vector<Tile> tiles;  // newest first
  // The log as text, stamped with the time it is called at (the time of a copy).
  std::function<std::string()> exportText;
};

// The one crossing from the core thread to the UI: what to show. The Qt side
// posts each call to its own thread; tests record them.
class UiPort {
 public:
  virtual ~UiPort() = default;
  virtual void showRootPage(RootPageState state, bool rechecking) = 0;
  virtual void showShellContent(ShellContent content, PanelState panel) = 0;
  virtual void setToolbar(ToolbarState toolbar) = 0;
  // The shell's error page with its retry button, in place of the web view.
  virtual void showLoadFailure(LoadFailureView failure) = 0;
  // A line under the progress indicator saying what it waits for; empty: none.
  virtual void showWaitingNote(std::string note) = 0;
  // Chromium's window, found by its browser process, goes under the toolbar.
  virtual void embedBrowser(pid_t browserPid) = 0;
  // The page went full screen: the window stays, or goes back to, a normal window.
  virtual void ensureDesktopWindowNormal() = 0;
  virtual void openExternalUrl(const std::string& url) = 0;
  // Asks whether to open an external link in the system browser; the answer
  // (true: open it) arrives later on the core thread. Several may be open at once.
  virtual void askExternalLink(const std::string& url, std::function<void(bool)> answer) = 0;
  // Shows the file dialog for an image; nothing when cancelled or unreadable.
  virtual void pickImage(std::function<void(std::optional<PickedImage>)> answer) = 0;
  // Opens the image-debug panel, or refreshes it when it is open.
  virtual void showImageDebug(ImageDebugView view, bool open) = 0;
};

// The web view's area below the toolbar, and the screen it is on, in logical pixels.
struct ContentArea {
  int width = 0;
  int height = 0;
  int screenWidth = 0;
  int screenHeight = 0;
  bool operator==(const ContentArea&) const = default;
};

// What the user does, from the UI to the core thread.
struct UserActions {
  std::function<void()> recheckRuntime;
  std::function<void()> openRuntimeDownload;
  std::function<void()> goBack;
  std::function<void()> goForward;
  std::function<void()> reload;
  std::function<void()> retryLoad;
  std::function<void()> reloadLongPress;
  std::function<void()> clearImageDebug;
  std::function<void()> openDevTools;
  std::function<void(ContentArea)> contentAreaChanged;  // on every change of its size
};

}  // namespace kiv
