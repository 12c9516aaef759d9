// Kestrune: start-up. Each step finishes before the next: the UI toolkit, the
// log, the toolkit's error hook, the DoH client with a warm start from stored
// answers, the window; then the root page checks for the browser runtime.
// Chromium starts as soon as the site's address is known: right after the stored
// answers when they give it, else once DoH has answered, which it is asked while
// the window is made; the runtime check then takes its version from it.
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <csignal>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>

#include "alidns/dns_service.hpp"
#include "alidns/webview_image_debug.hpp"
#include "base/io_runner.hpp"
#include "base/kiv_log.hpp"
#include "base/kiv_startup_timeline.hpp"
#include "base/paths.hpp"
#include "base/spawn.hpp"
#include "cli/command_line.hpp"
#include "cli/version.hpp"
#include "my_app/root_page.hpp"
#include "my_app/web_shell_page.hpp"
#include "platform/preferences.hpp"
#include "platform/qt/main_window.hpp"
#include "platform/qt/qt_ui_port.hpp"
#include "platform/qt/single_instance.hpp"
#include "platform/settings.hpp"
#include "webview2_runtime.hpp"
#include "windows_webview_environment.hpp"

namespace {

using namespace kiv;
constexpr auto kShutdownLimit = std::chrono::seconds(8);

constexpr std::string_view kSummary =
    "Opens the live-sports site in its own window, reaching it through the\n"
    "authenticated DNS-over-HTTPS service. A second start brings the running\n"
    "window to the front.\n";

// The window class, which desktop entries match the window by (StartupWMClass),
// and the desktop entry the window belongs to, whatever the program is called.
void nameApplication() {
  QCoreApplication::setApplicationName("kestrune");
  QCoreApplication::setApplicationVersion(
      QString::fromUtf8(kestruneVersion().data(), kestruneVersion().size()));
  QGuiApplication::setDesktopFileName("net.kestrune.kestrune");
}

// Under Wayland the window and Chromium both go through XWayland, so that
// Chromium's window can be embedded.
void preferX11() {
  if (std::getenv("WAYLAND_DISPLAY") && std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "xcb", 1);
}

void logQtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  const char* label = type == QtFatalMsg      ? "Qt fatal"
                      : type == QtCriticalMsg ? "Qt critical"
                      : type == QtWarningMsg  ? "Qt warning"
                                              : nullptr;
  if (label) kivLogKey(std::string("[kiv] ") + label + ": " + message.toStdString());
}

// SIGTERM and SIGINT end the program the normal way, so that Chromium is closed
// too: the handler only writes a byte that the event loop reads.
int quitSignalPipe[2] = {-1, -1};

void installQuitSignals(QApplication& app) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quitSignalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(quitSignalPipe[1], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] { app.quit(); });
  auto onSignal = [](int) {
    char byte = 1;
    [[maybe_unused]] auto written = ::write(quitSignalPipe[0], &byte, 1);
  };
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
}

// Chromium may start before the window is made: its window is embedded once
// both are there, whichever comes first.
class BrowserWindowHandover {
 public:
  void browserSpawned(pid_t pid) {
    std::lock_guard lock(mutex_);
    browser_ = pid;
    if (ui_) ui_->embedBrowser(pid);
  }
  void windowMade(UiPort& ui) {
    std::lock_guard lock(mutex_);
    ui_ = &ui;
    if (browser_) ui_->embedBrowser(*browser_);
  }

 private:
  std::mutex mutex_;
  std::optional<pid_t> browser_;
  UiPort* ui_ = nullptr;
};

// Asks DoH for the site (or restores it from the stored answers) without waiting
// for the runtime check, and starts Chromium once the answer gives its rules.
boost::asio::awaitable<void> discoverSite(std::shared_ptr<DnsService> dns,
                                          WebViewEnvironmentHost& environment) {
  co_await dns->runAliDnsBootstrap();
  environment.startEarly();
  dns->preconnectSite();
}

// Runs `work` on the core thread and waits for it.
void runOnCore(IoRunner& core, boost::asio::awaitable<void> work) {
  std::promise<void> done;
  boost::asio::co_spawn(core.executor(), std::move(work), [&done](std::exception_ptr error) {
    if (error) logUncaught(error);
    done.set_value();
  });
  done.get_future().wait();
}

// Chromium takes longest to come up: it starts from the stored answers while
// the window is being made. The stored endpoint needs no TLS set-up, which
// takes a tenth of a second: Chromium starts from it before the DoH client is made.
boost::asio::awaitable<void> warmUp(DnsService& dns, WebViewEnvironmentHost& environment) {
  bool early = co_await dns.warmUpFromStoredEndpoint();
  if (early) {
    logStartupStep("stored answers restored");
    environment.startEarly();
  }
  co_await dns.setupAliDnsClient();
  if (!early) {
    dns.warmUpFromStoredAnswers();
    logStartupStep("stored answers restored");
    environment.startEarly();
  }
  dns.preconnectSite();
}

// The pages the core shows, and what the window last said of its content area;
// all on the core's thread.
struct Pages {
  std::shared_ptr<MyApp> root;
  std::shared_ptr<WebShellPage> shell;
  std::optional<ContentArea> contentArea;
};

// What the user does in the window, carried to the core's thread.
UserActions userActions(IoRunner& core, Pages& pages, const Settings& settings, UiPort*& uiPort) {
  auto onCore = [&core](std::function<void()> action) {
    return [&core, action] { boost::asio::post(core.executor(), action); };
  };
  auto onShell = [&pages, onCore](std::function<void(WebShellPage&)> action) {
    return onCore([&pages, action] {
      if (pages.shell) action(*pages.shell);
    });
  };
  auto spawnOnShell = [&core, onShell](boost::asio::awaitable<void> (WebShellPage::*step)()) {
    return onShell(
        [&core, step](WebShellPage& shell) { spawnDetached(core.executor(), (shell.*step)()); });
  };
  UserActions actions;
  actions.contentAreaChanged = [&core, &pages](ContentArea area) {
    boost::asio::post(core.executor(), [&pages, area] {
      pages.contentArea = area;
      if (pages.shell) pages.shell->fitContentArea(area);
    });
  };
  actions.recheckRuntime =
      onCore([&core, &pages] { spawnDetached(core.executor(), pages.root->_recheck()); });
  actions.openRuntimeDownload = [&settings] {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(settings.runtimeDownloadUrl)));
  };
  actions.goBack = spawnOnShell(&WebShellPage::_goBack);
  actions.goForward = spawnOnShell(&WebShellPage::_goForward);
  actions.reload = onShell([](WebShellPage& shell) { shell._reload(); });
  actions.retryLoad = onShell([](WebShellPage& shell) { shell._retryLoad(); });
  actions.reloadLongPress = onCore([&uiPort] { showImageDebugPanel(*uiPort); });
  actions.clearImageDebug = onCore([] { WebViewImageDebug::instance().clear(); });
  actions.openDevTools = onShell([](WebShellPage& shell) { shell.devTools().openDevTools(); });
  return actions;
}

// The root page, and the shell once the runtime is there.
void startPages(IoRunner& core, UiPort& ui, Pages& pages, std::shared_ptr<DnsService> dns,
                WebViewEnvironmentHost& environment, const Settings& settings) {
  boost::asio::post(core.executor(), [&, dns] {
    pages.root = std::make_shared<MyApp>(
        core.executor(), ui,
        [&] { return checkRuntimeOf(environment, core.executor(), settings.browserPath); },
        [&, dns](bool installedMeanwhile) {
          if (installedMeanwhile) spawnDetached(core.executor(), dns->lookForTheSiteAgain());
          dns->startLoadFallbackWatchdog();
        },
        [&, dns] {
          pages.shell = std::make_shared<WebShellPage>(core.executor(), ui, dns, environment);
          if (pages.contentArea) pages.shell->fitContentArea(*pages.contentArea);
          pages.shell->start();
        });
    pages.root->initState();
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Before the toolkit, which needs a display that --help and --version do not.
  auto commandLine = parseCommandLine(argc, argv);
  auto help = helpText("kestrune", kSummary, "See kestrune(1) and kestrune-doctor(1).\n");
  if (auto status = answerCommandLine(commandLine, "kestrune", help, std::cout, std::cerr))
    return *status;
  std::signal(SIGPIPE, SIG_IGN);  // a peer closing a socket is an error value, not the end
  preferX11();
  // Settings first, while this is the only thread: once they hold the DoH
  // secret, its variable leaves our environment, so that children started by
  // libraries (Qt's URL launcher and the browser it opens) never inherit it.
  auto loaded =
      commandLine.settingsFile ? loadSettingsFrom(commandLine.settingsFile) : loadSettings();
  unsetenv(kDohSecretVariable);
  nameApplication();
  QApplication app(argc, argv);
  installQuitSignals(app);
  installSettings(loaded.settings);
  const auto& settings = kivSettings();
  auto dataRoot = userDataRoot(settings.dataDir);
  initKivFileLogging(dataRoot);
  qInstallMessageHandler(logQtMessage);
  for (const auto& problem : loaded.problems) kivLogKey("[kiv] " + problem);
  logStartupStep("toolkit started");

  SingleInstance instance(QString("kestrune-%1").arg(::getuid()));
  if (instance.handOverToRunning()) return 0;

  auto folder = kestruneDataFolder(dataRoot);
  openKivPreferences(folder / "shared_preferences.json");
  IoRunner core;
  core.start();
  auto dns = std::make_shared<DnsService>(core.executor(), settings, kivPreferences());
  installDnsService(dns);
  UiPort* uiPort = nullptr;
  BrowserWindowHandover handover;
  EnvironmentOptions environmentOptions{settings.browserPath, dataRoot, false, {}};
  environmentOptions.onBrowserSpawned = [&handover](pid_t pid) { handover.browserSpawned(pid); };
  WebViewEnvironmentHost environment(core.executor(), *dns, environmentOptions);
  runOnCore(core, warmUp(*dns, environment));
  spawnDetached(core.executor(), discoverSite(dns, environment));

  Pages pages;
  MainWindow window(userActions(core, pages, settings, uiPort));
  instance.listen([&window] {
    window.showNormal();
    window.raise();
    window.activateWindow();
  });
  QtUiPort ui(window, core.executor());
  logStartupStep("window made");
  uiPort = &ui;
  handover.windowMade(ui);
  boost::asio::post(core.executor(), [&ui] { followImageDebug(ui); });
  startPages(core, ui, pages, dns, environment, settings);
  // The window appears once the first page has been laid out.
  QTimer::singleShot(0, &window, [&window] { window.desktopWindow().showDesktopWindowOnce(); });
  int status = app.exec();

  runOnCore(core, [&]() -> boost::asio::awaitable<void> {
    if (pages.shell) pages.shell->dispose();
    pages.shell.reset();
    co_await environment.close();
  }());
  core.stop();
  // Everything bound to the core loop goes while the loop and OpenSSL still exist.
  installDnsService(nullptr);
  return status;
}
