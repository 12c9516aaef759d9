/*
 * Checks how the environment host starts, joins, reuses and resets Chromium, and how the runtime
 * check learns a browser's version. The fixtures run real processes, either the installed Chromium
 * or small shell scripts in its place, and judge them by the returned values, the program's log
 * and /proc. Tests of time limits freeze the clock before the work starts and then advance it,
 * while the loop still runs for short stretches of real time.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "alidns/dns_service.hpp"
#include "alidns/kiv_connect_proxy.hpp"
#include "platform/cdp/chromium_browser.hpp"
#include "support/chromium_fixture.hpp"
#include "support/log_capture.hpp"
#include "webview2_runtime.hpp"
#include "windows_webview_environment.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::runSync;

std::string sandboxPrefix() {
  return ::geteuid() == 0 ? "--no-sandbox" : "";
}

// Avoids a stray space when either side is empty. As root, "x" becomes "--no-sandbox x" and ""
// becomes "--no-sandbox"; for other users both come back unchanged.
std::string withPrefix(const std::string& rest) {
  auto prefix = sandboxPrefix();
  if (prefix.empty()) return rest;
  return rest.empty() ? prefix : prefix + " " + rest;
}

class Environment : public test::ChromiumFixture {
 protected:
  // Sets up the DoH client but does not run the bootstrap, so each test decides when, and whether,
  // the site becomes known.
  Environment() {
    auto settings = loadSettingsFrom(world.settingsFile()).settings;
    dns = std::make_shared<DnsService>(context.get_executor(), settings, preferences);
    runSync(context, dns->setupAliDnsClient());
    host = std::make_unique<WebViewEnvironmentHost>(context.get_executor(), *dns,
                                                    environmentOptions(temp.path()));
  }
  // Closes the browser while the host, the DNS service and the base's loop still exist. A test may
  // have left no host or no environment, hence both checks.
  ~Environment() override {
    if (host && host->webViewEnvironment) runSync(context, host->webViewEnvironment->close());
  }

  // Without a data root the host has no lasting place for the profile, and the browser gets a
  // temporary one. HOME leads it to the NSS database that trusts the test CA.
  EnvironmentOptions environmentOptions(std::optional<std::filesystem::path> dataRoot) const {
    EnvironmentOptions out;
    out.dataRoot = std::move(dataRoot);
    out.headless = true;
    out.processEnvironment = {{"HOME", home().string()}};
    return out;
  }

  // A browser of the test's own writing, started early as the client starts one
  // once the site is known.
  std::filesystem::path startEarlyWith(const std::string& name, const std::string& script) {
    // The script must be written and executable before the early start, which runs it as the
    // browser. The host is replaced because the browser path is part of its options.
    auto browser = temp / name;
    test::writeFile(browser, script);
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    auto options = environmentOptions(temp.path());
    options.browserPath = browser.string();
    host = std::make_unique<WebViewEnvironmentHost>(context.get_executor(), *dns, options);
    // An early start does nothing until the site is known, so its address is bound first.
    dns->kivAccess.get()->_apply("www.kivsite.test", world.siteAddress(), 60, 60, false, false);
    host->startEarly();
    return browser;
  }

  // Declared first so that the log is open before the DNS service and the host are made, and their
  // lines reach it.
  test::LogCapture log;
  std::shared_ptr<DnsService> dns;
  std::unique_ptr<WebViewEnvironmentHost> host;
};

// Before the proxy listens (or where it cannot), resolver rules map the site's hosts.
TEST_F(Environment, WithoutTheProxyTheArgumentsMapTheSiteHostFirstThenTheOtherBindingsInOrder) {
  // With nothing bound yet there is no resolver switch at all, rather than one without rules.
  EXPECT_EQ(host->_buildWindowsBrowserArguments(), withPrefix(""));
  dns->kivAccess.get()->_apply("h.kivsite.test", "10.0.0.1", 60, 60, false, false);
  EXPECT_EQ(
      host->_buildWindowsBrowserArguments(),
      withPrefix(
          "--host-resolver-rules=MAP h.kivsite.test 10.0.0.1,MAP player.kivplay.test 10.0.0.1,"
          "MAP im.kivchat.test 10.0.0.1"));
  // The bindings are still there, but fixed site mode alone takes the rules away.
  dns->fixedSiteMode = true;
  EXPECT_EQ(host->_buildWindowsBrowserArguments(), withPrefix(""));
}

TEST_F(Environment, ABindingThatIsNotAPlainHostAndAddressAddsNoRule) {
  dns->kivAccess.get()->_apply("h.kivsite.test", "10.0.0.1", 60, 60, false, false);
  // The rules are joined with commas, so this name would add a second rule that catches every
  // host. The binding below would add words to its own rule through its spaces.
  dns->hostIpBinding.set("evil.test,MAP *", "10.0.0.1");
  dns->hostIpBinding.set("spaced.test", "10.0.0.1 MAP x");
  EXPECT_EQ(
      host->_buildWindowsBrowserArguments(),
      withPrefix(
          "--host-resolver-rules=MAP h.kivsite.test 10.0.0.1,MAP player.kivplay.test 10.0.0.1,"
          "MAP im.kivchat.test 10.0.0.1"));
  // One line for each of the two bad bindings; the good ones are kept.
  EXPECT_EQ(log.count("[kiv] resolver rule dropped: "), 2);
}

TEST_F(Environment, ChromiumStartsBehindTheConnectProxyAndAMovedAddressNeedsNoNewOne) {
  runSync(context, dns->runAliDnsBootstrap());
  runSync(context, host->ensureWindowsWebViewEnvironment());
  ASSERT_TRUE(host->webViewEnvironment);
  auto arguments = host->_buildWindowsBrowserArguments();
  // The port is known only once the proxy listens, so the expected text is built from the proxy
  // itself.
  EXPECT_EQ(arguments, withPrefix("--proxy-server=http://127.0.0.1:" +
                                  std::to_string(*host->connectProxy().port())));
  EXPECT_TRUE(log.has("[kiv] Chromium environment: " + arguments +
                      " userData=" + (temp.path() / "Kestrune" / "WebView2").string()));
  auto first = test::chromiumOf(host->webViewEnvironment);

  // The proxy takes the site's name to its bound address: a page loads from there.
  auto webView = runSync(context, first->createWebView());
  load(*webView, site("/"));
  EXPECT_EQ(eval(*webView, "document.title"), "Kivsite");

  // The browser's arguments name the proxy and no site address. A new binding therefore leaves
  // them as they were, and the same environment can be kept.
  dns->kivAccess.get()->_apply("www.kivsite.test", "10.9.9.9", 60, 60, false, false);
  runSync(context, host->ensureWindowsWebViewEnvironment());
  EXPECT_EQ(host->_buildWindowsBrowserArguments(), arguments);
  EXPECT_FALSE(log.has("already created"));
  EXPECT_EQ(host->webViewEnvironment, first);
}

// With the stored endpoint's site known at start, Chromium starts before the
// shell asks for it; the shell's call joins that start instead of a second one.
TEST_F(Environment, AnEarlyStartNeedsAKnownSiteAndTheShellJoinsIt) {
  // No site is known yet, so this starts nothing, and asking for the version gives an empty result
  // instead of an error.
  host->startEarly();
  EXPECT_FALSE(runSync(context, host->startedBrowserVersion(std::chrono::seconds(30))));
  EXPECT_FALSE(host->webViewEnvironment);

  dns->kivAccess.get()->_apply("www.kivsite.test", world.siteAddress(), 60, 60, false, false);
  host->startEarly();
  auto version = runSync(context, host->startedBrowserVersion(std::chrono::seconds(30)));
  ASSERT_TRUE(version);
  EXPECT_TRUE(std::regex_match(*version, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << *version;
  auto early = host->webViewEnvironment;
  ASSERT_TRUE(early);
  // The shell's call must find the early browser: the same pointer afterwards and one start line
  // in the log show that no second one was launched.
  runSync(context, host->ensureWindowsWebViewEnvironment());
  EXPECT_EQ(host->webViewEnvironment, early);
  EXPECT_EQ(log.count("[kiv] Chromium environment: "), 1);
  // Nothing exists at this path, so the version can only have come from the browser that is
  // already running.
  EXPECT_EQ(runSync(context, checkRuntimeOf(*host, context.get_executor(), "/nowhere/chromium")),
            version)
      << "the runtime check takes the running browser's word";
}

// Joined before it has answered, the start is still one start.
TEST_F(Environment, TheShellJoinsAnEarlyStartStillUnderWay) {
  dns->kivAccess.get()->_apply("www.kivsite.test", world.siteAddress(), 60, 60, false, false);
  host->startEarly();
  // The loop has not run since the early start was set off, so this call meets it before the
  // browser can have answered.
  runSync(context, host->ensureWindowsWebViewEnvironment());
  ASSERT_TRUE(host->webViewEnvironment);
  EXPECT_EQ(log.count("[kiv] Chromium environment: "), 1);
  auto webView = runSync(context, test::chromiumOf(host->webViewEnvironment)->createWebView());
  load(*webView, site("/"));
  EXPECT_EQ(eval(*webView, "document.title"), "Kivsite");
}

// A failed early start is no verdict: the runtime check runs as without it and
// says why, and the shell's call starts afresh.
TEST_F(Environment, AFailedEarlyStartLeavesTheVerdictToTheRuntimeCheck) {
  // The script fails however it is called, so the early start, the version check and the shell's
  // own start all meet the same error.
  auto broken =
      startEarlyWith("broken-chromium", "#!/bin/sh\necho 'cannot open display' >&2\nexit 1\n");
  EXPECT_FALSE(runSync(context, checkRuntimeOf(*host, context.get_executor(), broken.string())));
  EXPECT_TRUE(log.has("[kiv] early Chromium start failed: "));
  EXPECT_TRUE(log.has("[kiv] Chromium check failed: exit status 1: cannot open display\n"))
      << log.text();
  EXPECT_THROW(runSync(context, host->ensureWindowsWebViewEnvironment()), std::exception);
  // Still one line: the shell's failed start reaches its caller as an exception and is not logged
  // as an early one.
  EXPECT_EQ(log.count("[kiv] early Chromium start failed: "), 1);
}

// An early start that hangs does not hold the runtime check past its 8 seconds:
// after a short patience the browser is asked for its version.
TEST_F(Environment, AnEarlyStartThatHangsLeavesTheRuntimeCheckItsEightSeconds) {
  // Frozen before the start, so that the time limits are set from a clock that moves only when the
  // test advances it.
  Clock::freeze();
  // Asked for --version, the script answers at once; started as a browser, it sleeps. Only the
  // early start hangs, and the version question that follows can succeed.
  auto hanging = startEarlyWith("hanging-chromium",
                                "#!/bin/sh\nfor a; do [ \"$a\" = --version ] && { echo 'Chromium "
                                "156.0.1.2'; exit 0; }; done\nsleep 60\n");
  // The outer optional tells whether the check has finished, the inner one whether it found a
  // version.
  std::optional<std::optional<std::string>> result;
  boost::asio::co_spawn(context, checkRuntimeOf(*host, context.get_executor(), hanging.string()),
                        [&](std::exception_ptr, std::optional<std::string> v) { result = v; });
  // Lets the check get as far as its wait. If the clock moved first, the wait would be set from
  // the later time and would not be due.
  test::runFor(context, 100ms);
  Clock::advance(kEarlyStartPatience);
  // The limit here is real time, which runs on although the program's clock is frozen.
  test::runUntil(
      context, [&] { return result.has_value(); }, 5s);
  EXPECT_EQ(*result, "156.0.1.2");
  EXPECT_TRUE(log.has(
      "[kiv] the early Chromium start has not answered within 2000 ms; asking its version"));
}

TEST_F(Environment, AfterTheFixedSiteResetANewChromiumStartsWithoutRules) {
  runSync(context, dns->runAliDnsBootstrap());
  runSync(context, host->ensureWindowsWebViewEnvironment());
  auto first = test::chromiumOf(host->webViewEnvironment);
  // Noted before the reset, so that the browser started afterwards can be told from this one.
  auto firstPid = first->pid();
  runSync(context, dns->activateFixedSiteFallback("test"));
  // The fallback alone does not replace the browser: the reset ends the running one, and the next
  // call starts another with arguments for the fixed site.
  runSync(context, host->resetEnvironment());
  EXPECT_FALSE(first->running());
  runSync(context, host->ensureWindowsWebViewEnvironment());
  ASSERT_TRUE(host->webViewEnvironment);
  EXPECT_NE(test::chromiumOf(host->webViewEnvironment)->pid(), firstPid);
  EXPECT_EQ(host->webViewEnvironmentArguments, withPrefix(""));
  EXPECT_EQ(log.count("[kiv] Chromium environment: "), 2);
}

TEST_F(Environment, WithoutADataFolderTheLogLineEndsAfterTheArguments) {
  host = std::make_unique<WebViewEnvironmentHost>(context.get_executor(), *dns,
                                                  environmentOptions(std::nullopt));
  EXPECT_FALSE(host->_windowsWebViewUserDataFolder());
  runSync(context, host->ensureWindowsWebViewEnvironment());
  auto proxy = "--proxy-server=http://127.0.0.1:" + std::to_string(*host->connectProxy().port());
  // The line break straight after the arguments shows that no profile folder was added to the
  // line.
  EXPECT_TRUE(log.has("[kiv] Chromium environment: " + withPrefix(proxy) + "\n"));
}

TEST_F(Environment, ATemporaryProfileGoesWithItsBrowser) {
  host = std::make_unique<WebViewEnvironmentHost>(context.get_executor(), *dns,
                                                  environmentOptions(std::nullopt));
  runSync(context, host->ensureWindowsWebViewEnvironment());
  // The temporary folder's name is not known to the test, so it is read from the browser's own
  // command line, where each argument ends in a zero byte.
  auto profile = std::filesystem::path("/proc") /
                 std::to_string(test::chromiumOf(host->webViewEnvironment)->pid()) / "cmdline";
  std::ifstream in(profile, std::ios::binary);
  std::string folder;
  for (std::string argument; std::getline(in, argument, '\0');) {
    // 16 is the length of "--user-data-dir=", so what remains is the path.
    if (argument.starts_with("--user-data-dir=")) folder = argument.substr(16);
  }
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
  runSync(context, host->webViewEnvironment->close());
  // The folder may go a little after close() returns, so its removal is waited for.
  test::runUntil(context, [&] { return !std::filesystem::exists(folder); });
}

// The environment entries a process was started with; none when it is gone.
std::vector<std::string> environmentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::vector<std::string> entries;
  for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
  return entries;
}

// The process and every process below it.
std::vector<pid_t> withDescendants(pid_t root) {
  // One pass over /proc notes each process with its parent, and the tree is then followed in that
  // list without reading /proc again.
  std::vector<std::pair<pid_t, pid_t>> parents;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // Entries that are not processes, such as "self", turn into 0 and are skipped.
    pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    auto nameEnd = line.rfind(')');
    // A process that ended in the meantime leaves an empty line without a parenthesis and is
    // passed over.
    if (nameEnd == std::string::npos) continue;
    std::istringstream rest(line.substr(nameEnd + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent) parents.emplace_back(pid, parent);
  }
  std::vector<pid_t> found{root};
  // The list grows while it is walked, so children of children are found too. It goes by index
  // because push_back may move the elements. The root stays first, which the caller relies on.
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (auto [pid, parent] : parents) {
      if (parent == found[i]) found.push_back(pid);
    }
  }
  return found;
}

TEST_F(Environment, ChromiumAndItsHelpersRunWithoutTheDohSecret) {
  // Set only around the start, so that the browser could inherit it while later tests in this
  // process do not.
  setenv(kDohSecretVariable, "00112233445566778899aabbccddeeff", 1);
  runSync(context, host->ensureWindowsWebViewEnvironment());
  unsetenv(kDohSecretVariable);
  ASSERT_TRUE(host->webViewEnvironment);
  auto processes = withDescendants(test::chromiumOf(host->webViewEnvironment)->pid());
  EXPECT_GE(processes.size(), 2u) << "Chromium runs helper processes";
  auto browserEnvironment = environmentOf(processes.front());
  // Finding HOME proves that the environment could be read. Otherwise an empty read would make the
  // check for the secret pass for nothing.
  EXPECT_NE(
      std::find(browserEnvironment.begin(), browserEnvironment.end(), "HOME=" + home().string()),
      browserEnvironment.end());
  for (pid_t pid : processes) {
    for (const auto& entry : environmentOf(pid)) {
      EXPECT_FALSE(entry.starts_with(std::string(kDohSecretVariable) + "=")) << "process " << pid;
    }
  }
}

// Needs no DNS service or test world: the check takes a path to a browser and a loop to run on.
class RuntimeCheck : public ::testing::Test {
 protected:
  test::LogCapture log;
  test::TempDir temp;
  boost::asio::io_context context;
};

TEST_F(RuntimeCheck, FindsTheInstalledChromiumsVersion) {
  auto version = runSync(
      context, checkWebView2RuntimeVersion(context.get_executor(), "/usr/lib/chromium/chromium"));
  ASSERT_TRUE(version);
  EXPECT_TRUE(std::regex_match(*version, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << *version;
  EXPECT_FALSE(log.has("[kiv] Chromium"));
}

TEST_F(RuntimeCheck, AMissingBrowserIsNotFound) {
  EXPECT_FALSE(
      runSync(context, checkWebView2RuntimeVersion(context.get_executor(), "/nowhere/chromium")));
  EXPECT_TRUE(log.has("[kiv] Chromium runtime not found"));
}

TEST_F(RuntimeCheck, ABrowserSilentForEightSecondsIsNotFound) {
  Clock::freeze();
  // The script sleeps well past the limit of 8 seconds, so only the time limit can end the check.
  auto fake = temp / "sleepy-chromium";
  test::writeFile(fake, "#!/bin/sh\nsleep 30\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  std::optional<std::optional<std::string>> result;
  boost::asio::co_spawn(context, checkWebView2RuntimeVersion(context.get_executor(), fake.string()),
                        [&](std::exception_ptr, std::optional<std::string> v) { result = v; });
  test::runFor(context, 100ms);
  // Seven seconds must not be enough and one more must be, which pins the limit between 7 and 8
  // seconds of the program's clock.
  Clock::advance(7s);
  test::runFor(context, 50ms);
  EXPECT_FALSE(result);
  Clock::advance(1s);
  test::runUntil(context, [&] { return result.has_value(); });
  EXPECT_FALSE(*result);
  EXPECT_TRUE(log.has("[kiv] Chromium runtime not found"));
  // A browser that stays silent is reported as not found, unlike one that ends with an error of
  // its own.
  EXPECT_FALSE(log.has("check failed"));
}

// A browser that is there but cannot start says why, in the log.
TEST_F(RuntimeCheck, ABrowserThatFailsToStartIsReportedWithItsEndAndFirstErrorLine) {
  // Three ways to fail: an exit status with an error line, a signal (the shell kills itself
  // through $$), and a normal end whose output holds no version.
  const std::pair<const char*, const char*> cases[] = {
      {"echo 'error while loading shared libraries: libnss3.so' >&2; exit 127",
       "[kiv] Chromium check failed: exit status 127: error while loading shared libraries: "
       "libnss3.so\n"},
      {"kill -9 $$", "[kiv] Chromium check failed: killed by signal 9\n"},
      {"echo 'Chromium, no number'", "[kiv] Chromium check failed: no version in its answer\n"},
  };
  int number = 0;
  for (const auto& [script, line] : cases) {
    // The running number gives each script a file of its own.
    auto fake = temp / ("broken-chromium-" + std::to_string(++number));
    test::writeFile(fake, std::string("#!/bin/sh\n") + script + "\n");
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    EXPECT_FALSE(
        runSync(context, checkWebView2RuntimeVersion(context.get_executor(), fake.string())))
        << script;
    EXPECT_TRUE(log.has(line)) << log.text();
    EXPECT_FALSE(log.has("runtime not found")) << script;
  }
}

TEST(BrowserVersion, IsTheDottedNumberInWhatChromiumSays) {
  // Four numbers joined by dots are needed, whatever stands before or after them. "Chromium 156.0"
  // has two and gives no version, as does empty text.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Chromium 156.0.8078.149 built on Debian GNU/Linux 12 (bookworm)", "156.0.8078.149"},
      {"Chrome/156.0.8078.149", "156.0.8078.149"},
      {"HeadlessChrome/120.0.6099.5", "120.0.6099.5"},
      {"Chromium 156.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, version] : cases) EXPECT_EQ(browserVersionIn(text), version) << text;
}

}  // namespace
}  // namespace kiv
