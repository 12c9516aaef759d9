#include "platform/cdp/chromium_browser.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/kiv_log.hpp"
#include "base/kiv_startup_timeline.hpp"
#include "base/paths.hpp"
#include "base/url.hpp"
#include "platform/cdp/cdp_protocol.hpp"
#include "platform/cdp/chromium_web_view.hpp"

namespace kiv {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kPageLimit = std::chrono::seconds(15);

// A pipe whose ends sit above the descriptors the child is given (3 and 4),
// so that handing them over never collides with them.
std::pair<int, int> highPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
  std::pair<int, int> high{::fcntl(ends[0], F_DUPFD_CLOEXEC, 10),
                           ::fcntl(ends[1], F_DUPFD_CLOEXEC, 10)};
  ::close(ends[0]);
  ::close(ends[1]);
  return high;
}

// The start page's name goes first among the resolver rules: Chromium takes the
// first rule that matches, and a rule for the site's subdomains must not take it.
void addStartRule(std::vector<std::string>& arguments, const std::string& startHost) {
  if (startHost.empty()) return;
  const std::string rule = "MAP " + startHost + " 127.0.0.1";
  const std::string flag = "--host-resolver-rules=";
  for (auto& argument : arguments) {
    if (argument.rfind(flag, 0) == 0) {
      argument = flag + rule + "," + argument.substr(flag.size());
      return;
    }
  }
  arguments.push_back(flag + rule);
}

// The start page is held on loopback under a name of the site: Chromium must
// reach it directly, by its rule, and not through a proxy that would take the
// name to the site's address.
void bypassProxyForStartPage(std::vector<std::string>& arguments, const std::string& startHost) {
  if (!startHost.empty()) arguments.push_back("--proxy-bypass-list=" + startHost);
}

std::vector<std::string> commandLine(const BrowserOptions& options, const std::string& startHost,
                                     const std::string& startUrl) {
  std::vector<std::string> arguments{
      "--remote-debugging-pipe", "--user-data-dir=" + options.userDataDir.string(),
      "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--password-store=basic",
      // A page restored from the back-forward cache is briefly not attached to
      // its DevTools session; the shell keeps its own history anyway.
      "--disable-back-forward-cache",
      // No infobar about the resolver rules over the site.
      "--test-type",
      // The site's pages reach the shell's loopback chat proxy; Chromium would
      // otherwise hold requests from a served page to 127.0.0.1 for a permission.
      "--disable-features=LocalNetworkAccessChecks",
      // Driven over its pipe, Chromium would tell every page it is automated (navigator.webdriver).
      "--disable-blink-features=AutomationControlled"};
  if (options.headless) {
    arguments.insert(arguments.end(), {"--headless=new", "--disable-gpu"});
  } else {
    // App mode: one window without tabs or address bar (about: pages are not accepted there).
    arguments.push_back("--app=" +
                        (startUrl.empty() ? "data:text/html,<title>Kestrune</title>" : startUrl));
  }
  auto own = options.arguments;
  addStartRule(own, startHost);
  bypassProxyForStartPage(own, startHost);
  arguments.insert(arguments.end(), own.begin(), own.end());
  if (options.headless) arguments.push_back(startUrl.empty() ? "about:blank" : startUrl);
  return arguments;
}

}  // namespace

asio::awaitable<std::shared_ptr<ChromiumBrowser>> ChromiumBrowser::launch(
    asio::any_io_executor executor, BrowserOptions options) {
  auto browser =
      std::shared_ptr<ChromiumBrowser>(new ChromiumBrowser(executor, std::move(options)));
  co_await browser->start();
  co_return browser;
}

ChromiumBrowser::ChromiumBrowser(asio::any_io_executor executor, BrowserOptions options)
    : executor_(executor), options_(std::move(options)) {}

ChromiumBrowser::~ChromiumBrowser() {
  if (connection_) connection_->close();
}

// The start page of a known first site is a name under the site's host, mapped
// to a loopback port of ours that takes connections into its backlog and never
// answers: the page waits there, sending nothing anywhere, until the first load
// replaces it. Being of the same site, that load keeps the renderer.
void ChromiumBrowser::holdStartPage() {
  const auto& host = options_.firstSiteHost;
  const std::string startHost = "kestrune-start." + host;
  if (!isPlainHostName(host) || isIpv4Literal(host) || startHost.size() > 253) return;
  namespace ip = asio::ip;
  ip::tcp::acceptor hold(executor_);
  ip::tcp::endpoint loopback(ip::address_v4::loopback(), 0);
  boost::system::error_code ec;
  hold.open(loopback.protocol(), ec);
  if (!ec) hold.bind(loopback, ec);
  if (!ec) hold.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    kivLogKey("[kiv-webview] no start page of the site (" + ec.message() + "): starting blank");
    return;
  }
  startHost_ = startHost;
  startUrl_ = "https://" + startHost + ":" + std::to_string(hold.local_endpoint().port()) + "/";
  startHold_.emplace(std::move(hold));
}

void ChromiumBrowser::spawnWithPipe() {
  holdStartPage();
  auto toChrome = highPipe();
  auto fromChrome = highPipe();
  // The profile holds the site's cookies: its owner's alone. Chromium's own
  // diagnostics go to a file in it, out of the console.
  makePrivateFolder(options_.userDataDir);
  ChildProcess::Options child{options_.executable,
                              commandLine(options_, startHost_, startUrl_),
                              options_.environment,
                              {{toChrome.first, 3}, {fromChrome.second, 4}},
                              false,
                              true,
                              (options_.userDataDir / "chromium-stderr.log").string()};
  try {
    process_ = ChildProcess::spawn(executor_, child);
  } catch (...) {
    for (int fd : {toChrome.first, toChrome.second, fromChrome.first, fromChrome.second})
      ::close(fd);
    throw;
  }
  ::close(toChrome.first);
  ::close(fromChrome.second);
  connection_ = CdpConnection::open(executor_, toChrome.second, fromChrome.first);
  logStartupStep("Chromium spawned");
  if (options_.onSpawned) options_.onSpawned(process_->pid());
}

asio::awaitable<void> ChromiumBrowser::start() {
  spawnWithPipe();
  exited_ = std::make_shared<SharedResult<int>>(executor_);
  asio::co_spawn(executor_, watchExit(), asio::detached);

  std::weak_ptr<ChromiumBrowser> weak = weak_from_this();
  connection_->on(cdp::kTargetAttachedToTarget,
                  [weak](const Json& params, const std::string& sessionId) {
                    if (auto self = weak.lock(); self && sessionId.empty())
                      self->onAttached(params, sessionId);
                  });
  // Both wait in the pipe until Chromium reads it: the page attaches with its first answer.
  auto version = connection_->begin(cdp::kBrowserGetVersion);
  Json attachParams = {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}};
  auto autoAttach = connection_->begin(cdp::kTargetSetAutoAttach, attachParams);
  try {
    auto first = co_await (connection_->finish(std::move(version), kStartLimit) || exited_->wait());
    if (first.index() == 1) {
      throw CdpError("it ended at once; see " +
                     (options_.userDataDir / "chromium-stderr.log").string());
    }
    logStartupStep("Chromium answering");
    product_ = std::get<0>(first).value("product", std::string());
    co_await connection_->finish(std::move(autoAttach));
  } catch (const CdpError& e) {
    process_->kill(SIGKILL);
    throw std::runtime_error(std::string("Chromium did not start: ") + e.what());
  }
}

asio::awaitable<void> ChromiumBrowser::watchExit() {
  auto self = shared_from_this();
  int status = co_await process_->waitForExit();
  exited_->set(status);
  connection_->close();
  if (options_.temporaryProfile) {
    std::error_code ignored;
    std::filesystem::remove_all(options_.userDataDir, ignored);
  }
  for (auto& [target, waiter] : pageWaiters_)
    waiter->fail(std::make_exception_ptr(std::runtime_error("Chromium ended")));
  if (exitHandler_) exitHandler_(status);
}

void ChromiumBrowser::onAttached(const Json& params, const std::string&) {
  const Json& info = params.value("targetInfo", Json::object());
  std::string session = params.value("sessionId", std::string());
  std::string target = info.value("targetId", std::string());
  // Workers, frames and the developer tools' own window run on; only pages are
  // policed. The tools' window may not show its address yet when it attaches.
  bool popup = !info.value("openerId", std::string()).empty();
  bool devTools = info.value("url", std::string()).rfind("devtools://", 0) == 0 ||
                  (*devToolsOpening_ > 0 && !popup);
  if (info.value("type", std::string()) != "page" || devTools) {
    connection_->post(cdp::kRuntimeRunIfWaiting, Json::object(), session);
    return;
  }
  bool initial = !popup && initialTarget_.empty();
  if (initial) initialTarget_ = target;
  if (popup || (!initial && creating_ == 0 && !pageWaiters_.count(target))) {
    // Nobody asked for this page: it never stays on screen.
    connection_->post(cdp::kTargetCloseTarget, {{"targetId", target}});
    return;
  }
  auto key = initial ? std::string() : target;
  auto& waiter = pageWaiters_[key];
  if (!waiter) waiter = std::make_shared<SharedResult<std::string>>(executor_);
  waiter->set(target + "\n" + session);
}

asio::awaitable<std::string> ChromiumBrowser::claimPage(std::string key) {
  auto& waiter = pageWaiters_[key];
  if (!waiter) waiter = std::make_shared<SharedResult<std::string>>(executor_);
  auto pending = waiter;
  Timer limit(executor_, kPageLimit);
  auto outcome = co_await (pending->wait() || limit.async_wait(asio::use_awaitable));
  pageWaiters_.erase(key);
  if (outcome.index() == 1) throw std::runtime_error("Chromium did not open a page");
  co_return std::get<0>(outcome);
}

asio::awaitable<std::shared_ptr<ChromiumWebView>> ChromiumBrowser::createWebView(
    Configure configure) {
  auto self = shared_from_this();
  std::string claimed;
  bool initial = !initialClaimed_;
  if (initial) {
    initialClaimed_ = true;
    claimed = co_await claimPage(std::string());
  } else {
    ++creating_;
    std::string target;
    try {
      Json blank = {{"url", "about:blank"}};
      auto created = co_await connection_->call(cdp::kTargetCreateTarget, blank);
      target = created.value("targetId", std::string());
    } catch (...) {
      --creating_;
      throw;
    }
    --creating_;
    claimed = co_await claimPage(target);
  }
  auto split = claimed.find('\n');
  auto webView = std::make_shared<ChromiumWebView>(executor_, connection_, claimed.substr(0, split),
                                                   claimed.substr(split + 1));
  webView->devToolsOpening = devToolsOpening_;
  if (initial) webView->startPageUrl = startUrl_;
  if (configure) co_await configure(webView);
  webView->beginAttach();
  webViews_.push_back(webView);
  if (!configure) co_await webView->finishSetUp();
  co_return webView;
}

asio::awaitable<std::vector<std::pair<std::string, std::string>>> ChromiumBrowser::cookiesFor(
    const std::string& url) {
  auto self = shared_from_this();
  for (auto& weak : webViews_) {
    if (auto webView = weak.lock()) co_return co_await webView->cookiesFor(url);
  }
  co_return std::vector<std::pair<std::string, std::string>>{};
}

// The profile has one cookie store: any of its pages reaches it.
asio::awaitable<void> ChromiumBrowser::storeCookies(const std::string& url,
                                                    std::vector<SetCookie> cookies) {
  auto self = shared_from_this();
  for (auto& weak : webViews_) {
    if (auto webView = weak.lock()) {
      co_await webView->storeCookies(url, std::move(cookies));
      co_return;
    }
  }
}

asio::awaitable<void> ChromiumBrowser::close() {
  auto self = shared_from_this();
  if (!process_ || !process_->running()) co_return;
  connection_->post(cdp::kBrowserClose);
  Timer grace(executor_, kCloseGrace);
  auto outcome = co_await (process_->waitForExit() || grace.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    process_->kill(SIGKILL);
    co_await process_->waitForExit();
  }
}

asio::awaitable<std::shared_ptr<WebView>> ChromiumBrowser::openWebView(
    WebViewEnvironment::Configure configure) {
  // Named before the call, as GCC 12 may destroy a temporary handed to a
  // coroutine twice; an empty one stays empty, and the set-up is awaited here.
  Configure configureChromium = std::move(configure);
  co_return co_await createWebView(std::move(configureChromium));
}

asio::awaitable<std::shared_ptr<WebViewEnvironment>> launchWebViewEnvironment(
    asio::any_io_executor executor, BrowserOptions options) {
  co_return co_await ChromiumBrowser::launch(std::move(executor), std::move(options));
}

}  // namespace kiv
