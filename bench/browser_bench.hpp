#pragma once

// What the benchmarks that drive a real headless Chromium share: the test
// world, a browser that trusts it and maps the site to it, and a loop to run
// the layer's coroutines on.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "alidns/dns_service.hpp"
#include "fresh_folder.hpp"
#include "platform/cdp/chromium_browser.hpp"
#include "platform/cdp/chromium_web_view.hpp"
#include "platform/preferences.hpp"
#include "platform/settings.hpp"
#include "world.hpp"

namespace kiv::bench {

namespace asio = boost::asio;

// Page script that sends `total` copies of `payload` on the open `socket`, keeping
// `window` of them in flight, and awaits every echo.
inline std::string socketBurst(int total, int window) {
  return "await new Promise(done => {"
         "  let sent = 0, got = 0;"
         "  socket.onmessage = () => { if (++got === " +
         std::to_string(total) +
         ") done();"
         "    else if (sent < " +
         std::to_string(total) +
         ") { socket.send(payload); sent++; } };"
         "  for (; sent < Math.min(" +
         std::to_string(window) + ", " + std::to_string(total) +
         "); sent++) socket.send(payload);"
         "});";
}

struct Bench {
  explicit Bench(const std::string& name, testworld::WorldOptions worldOptions = {})
      : folder(freshFolder(name)), world(folder / "world", std::move(worldOptions)) {}

  std::filesystem::path folder;
  testworld::World world;
  asio::io_context context;

  template <class T>
  T run(asio::awaitable<T> work) {
    std::optional<T> result;
    std::exception_ptr error;
    asio::co_spawn(context, std::move(work), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result = std::move(value);
    });
    context.restart();
    while (!result && !error) context.run_one();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }

  void run(asio::awaitable<void> work) {
    bool done = false;
    asio::co_spawn(context, std::move(work), [&](std::exception_ptr) { done = true; });
    context.restart();
    while (!done) context.run_one();
  }

  // Plain Chromium with the site's address written into its rules, or with the given arguments.
  std::shared_ptr<ChromiumBrowser> launch(std::vector<std::string> arguments = {}) {
    auto home = folder / "home";
    std::filesystem::create_directories(home / ".pki" / "nssdb");
    std::string db = "sql:" + (home / ".pki" / "nssdb").string();
    std::system(("certutil -d " + db + " -N --empty-password 2>/dev/null; certutil -d " + db +
                 " -A -t C,, -n kestrune-bench -i " + world.caFile().string())
                    .c_str());
    BrowserOptions options;
    options.userDataDir = folder / "profile";
    options.arguments =
        arguments.empty() ? std::vector<std::string>{"--host-resolver-rules=MAP www.kivsite.test " +
                                                     world.siteAddress()}
                          : std::move(arguments);
    if (::geteuid() == 0) options.arguments.insert(options.arguments.begin(), "--no-sandbox");
    options.environment = {{"HOME", home.string()}};
    return run(ChromiumBrowser::launch(context.get_executor(), options));
  }

  // The world's DoH service, bootstrapped: the site resolved as in a running shell.
  std::shared_ptr<DnsService> bootstrappedDns(Preferences& preferences) {
    auto dns = std::make_shared<DnsService>(
        context.get_executor(), loadSettingsFrom(world.settingsFile()).settings, preferences);
    run(dns->setupAliDnsClient());
    run(dns->runAliDnsBootstrap());
    return dns;
  }

  double loadMillis(WebView& webView, const std::string& url) {
    bool stopped = false;
    webView.onLoadStop = [&](const std::string&) { stopped = true; };
    auto start = std::chrono::steady_clock::now();
    run(webView.loadUrl(url));
    context.restart();
    while (!stopped) context.run_one();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  }
};

}  // namespace kiv::bench
