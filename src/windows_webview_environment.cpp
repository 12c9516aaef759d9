#include "windows_webview_environment.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "alidns/dns_service.hpp"
#include "alidns/kiv_connect_proxy.hpp"
#include "alidns/webview_cookie_header.hpp"
#include "base/kiv_log.hpp"
#include "platform/web_view_port.hpp"
#include "webview2_runtime.hpp"

namespace kiv {
using namespace boost::asio::experimental::awaitable_operators;

WebViewEnvironmentHost::WebViewEnvironmentHost(boost::asio::any_io_executor executor,
                                               DnsService& dns, EnvironmentOptions options)
    : executor_(std::move(executor)),
      dns_(dns),
      options_(std::move(options)),
      connectProxy_(std::make_shared<KivConnectProxy>(executor_, dns.shared_from_this())) {}

WebViewEnvironmentHost::~WebViewEnvironmentHost() {
  if (webViewEnvironment) setWebViewCookieSource(nullptr);
  connectProxy_->stop();
}

namespace {

// Without a data folder Chromium still needs a profile of its own: a fresh one.
std::filesystem::path temporaryProfile() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "kestrune-profile.XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    return std::filesystem::temp_directory_path() / "kestrune-profile";
  return pattern;
}

// Names and addresses come from DoH answers and API answers: only a plain host
// name and an IPv4 address may go into a rule, or a comma or a space would
// smuggle in rules of its own.
bool isSafeRule(const std::string& host, const std::string& ip) {
  return isPlainHostName(host) && isIpv4Literal(ip);
}

// The site's host once the endpoint has it bound to an address, outside the fixed-site fallback.
std::optional<std::string> boundSiteHost(const DnsService& dns) {
  if (dns.fixedSiteMode || !dns.kivAccess.isSet()) return std::nullopt;
  const auto& access = *dns.kivAccess.get();
  // argumentList dereferences host and ip without a check of its own: a host returned from here
  // means that both are set.
  if (!access.isReady() || !access.host || !access.ip || access.ip->empty()) return std::nullopt;
  return access.host;
}

void appendRule(std::string& rules, const std::string& host, const std::string& ip) {
  if (!isSafeRule(host, ip)) {
    kivLogKey("[kiv] resolver rule dropped: \"" + host + "\" -> \"" + ip + "\"");
    return;
  }
  rules += (rules.empty() ? "" : ",") + std::string("MAP ") + host + " " + ip;
}

}  // namespace

std::optional<std::filesystem::path> WebViewEnvironmentHost::_windowsWebViewUserDataFolder() const {
  if (!options_.dataRoot || options_.dataRoot->empty()) return std::nullopt;
  return *options_.dataRoot / "Kestrune" / "WebView2";
}

std::vector<std::string> WebViewEnvironmentHost::argumentList() const {
  std::vector<std::string> arguments;
  // Chromium cannot sandbox itself as root; anywhere else its sandbox stays on.
  if (::geteuid() == 0) arguments.push_back("--no-sandbox");
  if (dns_.fixedSiteMode) return arguments;
  // Chromium's own connections go through our proxy, which dials each the way
  // the shell's client does at that moment: a moved address needs no new browser.
  if (auto port = connectProxy_->port()) {
    arguments.push_back("--proxy-server=http://127.0.0.1:" + std::to_string(*port));
    return arguments;
  }
  if (!boundSiteHost(dns_)) return arguments;
  const auto& access = *dns_.kivAccess.get();
  std::string rules;
  appendRule(rules, *access.host, *access.ip);
  for (const auto& [host, ip] : dns_.hostIpBinding) {
    if (host != *access.host) appendRule(rules, host, ip);
  }
  if (!rules.empty()) arguments.push_back("--host-resolver-rules=" + rules);
  return arguments;
}

// Without the proxy, the resolver rules of the moment are the fallback.
void WebViewEnvironmentHost::ensureConnectProxy() {
  if (dns_.fixedSiteMode || connectProxy_->port()) return;
  try {
    connectProxy_->start();
  } catch (const std::exception& e) {
    kivLogKey(std::string("[kiv-proxy] cannot listen (") + e.what() +
              "); Chromium gets resolver rules");
  }
}

std::string WebViewEnvironmentHost::_buildWindowsBrowserArguments() const {
  std::string joined;
  for (const auto& argument : argumentList()) joined += (joined.empty() ? "" : " ") + argument;
  return joined;
}

boost::asio::awaitable<void> WebViewEnvironmentHost::ensureWindowsWebViewEnvironment() {
  if (!webViewEnvironment && !launching_) beginLaunch();
  if (auto launching = launching_) {
    try {
      co_await launching->wait();
    } catch (...) {
      if (launching_ == launching) launching_.reset();
      throw;
    }
    if (launching_ == launching) launching_.reset();
  }
  if (webViewEnvironment && _buildWindowsBrowserArguments() != webViewEnvironmentArguments) {
    kivLogKey(
        "[kiv] Chromium env already created; host-resolver-rules not updated (restart app after "
        "DNS change)");
  }
}

namespace {

struct StartFailure {
  std::string message;
};

// A start's failure as a value: waiting on it beside a timer, a branch that
// threw would be passed over until the timer fired.
boost::asio::awaitable<std::optional<StartFailure>> failureOf(
    std::shared_ptr<SharedResult<bool>> launching) {
  try {
    co_await launching->wait();
    co_return std::nullopt;
  } catch (const std::exception& e) {
    co_return StartFailure{e.what()};
  }
}

}  // namespace

void WebViewEnvironmentHost::startEarly() {
  if (webViewEnvironment || launching_ || !boundSiteHost(dns_)) return;
  beginLaunch();
}

boost::asio::awaitable<std::optional<std::string>> WebViewEnvironmentHost::startedBrowserVersion(
    std::chrono::milliseconds patience) {
  if (auto launching = launching_) {
    Timer limit(executor_, patience);
    auto outcome = co_await (failureOf(launching) || limit.async_wait(boost::asio::use_awaitable));
    if (outcome.index() == 1) {
      kivLogKey("[kiv] the early Chromium start has not answered within " +
                std::to_string(patience.count()) + " ms; asking its version");
      co_return std::nullopt;
    }
    if (auto failure = std::get<0>(outcome)) {
      if (launching_ == launching) launching_.reset();
      kivLogKey("[kiv] early Chromium start failed: " + failure->message);
      co_return std::nullopt;
    }
  }
  if (!webViewEnvironment) co_return std::nullopt;
  co_return browserVersionIn(webViewEnvironment->product());
}

void WebViewEnvironmentHost::beginLaunch() {
  ensureConnectProxy();
  auto launching = std::make_shared<SharedResult<bool>>(executor_);
  launching_ = launching;
  boost::asio::co_spawn(executor_, launch(_buildWindowsBrowserArguments()),
                        [launching](std::exception_ptr error) {
                          if (error)
                            launching->fail(error);
                          else
                            launching->set(true);
                        });
}

boost::asio::awaitable<void> WebViewEnvironmentHost::launch(std::string arguments) {
  auto folder = _windowsWebViewUserDataFolder();
  BrowserOptions browser;
  browser.executable = options_.browserPath;
  browser.userDataDir = folder ? *folder : temporaryProfile();
  browser.temporaryProfile = !folder;
  browser.arguments = argumentList();
  browser.headless = options_.headless;
  browser.environment = options_.processEnvironment;
  browser.onSpawned = options_.onBrowserSpawned;
  browser.firstSiteHost = boundSiteHost(dns_).value_or("");
  if (::geteuid() == 0)
    kivLogKey("[kiv] running as root: Chromium's sandbox is off (--no-sandbox)");
  auto environment = co_await launchWebViewEnvironment(executor_, browser);
  webViewEnvironment = environment;
  webViewEnvironmentArguments = arguments;
  setWebViewCookieSource(environment);
  kivLogKey("[kiv] Chromium environment: " + arguments +
            (folder ? " userData=" + folder->string() : ""));
}

boost::asio::awaitable<void> WebViewEnvironmentHost::close() {
  if (auto launching = launching_) {
    try {
      co_await launching->wait();
    } catch (const std::exception&) {
      // It never came up: nothing to close.
    }
  }
  // The environment stays set after closing, so ensure would not start another; resetEnvironment
  // is the way to a new one.
  if (webViewEnvironment) co_await webViewEnvironment->close();
}

boost::asio::awaitable<void> WebViewEnvironmentHost::resetEnvironment() {
  // The state is cleared before the wait, so code running meanwhile finds no environment and no
  // cookies are asked of a closing browser.
  auto old = std::move(webViewEnvironment);
  webViewEnvironment.reset();
  webViewEnvironmentArguments.reset();
  setWebViewCookieSource(nullptr);
  if (old) co_await old->close();
}

}  // namespace kiv
