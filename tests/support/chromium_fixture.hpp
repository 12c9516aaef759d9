/*
 * Launches a headless Chromium against the test world and lets a test drive it step by step. The
 * constructor prepares an NSS database under a temporary HOME and the launch options hand that
 * HOME to the browser process, so the CA is in place before a browser starts. Launching, loading
 * and evaluating all block by running the fixture's own loop, and console lines are collected by a
 * callback on that loop.
 */
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/cdp/chromium_browser.hpp"
#include "platform/cdp/chromium_web_view.hpp"
#include "support/doh_fixture.hpp"

namespace kiv::test {

// A headless Chromium that trusts the test world's CA (through an NSS database
// under a temporary HOME) and resolves the site's names to the site's address.
// The Chromium behind the shell's web view and environment, for what only its
// DevTools sessions can show or do.
inline std::shared_ptr<ChromiumWebView> chromiumOf(const std::shared_ptr<WebView>& webView) {
  // The cast has no run-time check, so the view passed in must really be a ChromiumWebView; the
  // result shares its ownership.
  return std::static_pointer_cast<ChromiumWebView>(webView);
}
inline std::shared_ptr<ChromiumBrowser> chromiumOf(
    const std::shared_ptr<WebViewEnvironment>& environment) {
  return std::static_pointer_cast<ChromiumBrowser>(environment);
}

class ChromiumFixture : public DohFixture {
 protected:
  ChromiumFixture() {
    auto nss = home() / ".pki" / "nssdb";
    std::filesystem::create_directories(nss);
    // The empty password lets certutil run without a prompt. Its output is dropped, so the exit
    // status alone tells whether it worked.
    std::string create = "certutil -d sql:" + nss.string() + " -N --empty-password >/dev/null 2>&1";
    if (std::system(create.c_str()) != 0)
      throw std::runtime_error("certutil failed: is libnss3-tools installed?");
    trustCa(world.caFile(), "kestrune-test");
  }

  // Makes Chromium trust one more CA (the NSS database under the test's HOME).
  void trustCa(const std::filesystem::path& caFile, const std::string& nickname) const {
    std::string trust = "certutil -d sql:" + (home() / ".pki" / "nssdb").string() +
                        " -A -t C,, -n " + nickname + " -i " + caFile.string() + " >/dev/null 2>&1";
    if (std::system(trust.c_str()) != 0)
      throw std::runtime_error("certutil could not add " + caFile.string());
  }

  // Closing needs the loop, which belongs to the base class and is still alive here. The temporary
  // folder holding the profile goes later, with the base.
  ~ChromiumFixture() override {
    if (browser) runSync(context, browser->close());
  }

  std::filesystem::path home() const { return temp / "home"; }

  // The addresses are read when this is called, so a browser already started keeps the rules it
  // was given.
  std::string resolverRules() const {
    const auto& ip = world.siteAddress();
    return "--host-resolver-rules=MAP www.kivsite.test " + ip + ",MAP *.kivsite.test " + ip +
           ",MAP player.kivplay.test " + ip + ",MAP " + testworld::kCdnHost + " " +
           world.cdnAddress();
  }

  BrowserOptions options(std::vector<std::string> arguments) const {
    // Chromium refuses to run as root with its sandbox on.
    if (::geteuid() == 0) arguments.insert(arguments.begin(), "--no-sandbox");
    BrowserOptions out;
    out.userDataDir = temp / "profile";
    out.arguments = std::move(arguments);
    out.headless = true;
    out.environment = {{"HOME", home().string()}};
    return out;
  }

  std::shared_ptr<ChromiumWebView> start(std::vector<std::string> arguments) {
    browser = runSync(
        context, ChromiumBrowser::launch(context.get_executor(), options(std::move(arguments))));
    auto webView = runSync(context, browser->createWebView());
    webView->onConsoleMessage = [this](ConsoleLevel, const std::string& text) {
      console.push_back(text);
    };
    return webView;
  }

  std::shared_ptr<ChromiumWebView> start() { return start({resolverRules()}); }

  // Loads a URL and waits for the main frame's load event.
  void load(WebView& webView, const std::string& url) {
    // The temporary handler captures this local by reference, so the earlier handler must be back
    // in place before the method returns. It is set before the load because the event may come
    // while loadUrl is still running.
    bool stopped = false;
    auto previous = webView.onLoadStop;
    webView.onLoadStop = [&](const std::string&) { stopped = true; };
    runSync(context, webView.loadUrl(url));
    runUntil(context, [&] { return stopped; });
    webView.onLoadStop = previous;
  }

  // An empty result becomes an exception naming the script, so callers can use the value straight
  // away.
  Json eval(WebView& webView, const std::string& script) {
    auto result = runSync(context, webView.evaluate(script));
    if (!result) throw std::runtime_error("script failed: " + script);
    return *result;
  }

  bool consoleHas(const std::string& part) const {
    for (const auto& line : console) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  static std::string site(const std::string& path) { return "https://www.kivsite.test" + path; }

  std::shared_ptr<ChromiumBrowser> browser;
  std::vector<std::string> console;
};

}  // namespace kiv::test
