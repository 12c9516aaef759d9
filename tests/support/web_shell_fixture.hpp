/*
 * Assembles the shell from a DNS service, a browser environment and a recording UI on one loop,
 * each built after the parts it refers to. Teardown goes the other way: the shell is disposed of
 * first, then its browser is closed while the loop can still run.
 */
#pragma once

#include <memory>

#include "alidns/dns_service.hpp"
#include "alidns/webview_bound_host_loader.hpp"
#include "my_app/web_shell_page.hpp"
#include "platform/settings.hpp"
#include "support/chromium_fixture.hpp"
#include "support/recording_ui.hpp"
#include "windows_webview_environment.hpp"

namespace kiv::test {

// The shell in real headless Chromium against the test world: it finds the
// endpoint, shows the site, keeps its history and asks before leaving the site.
class WebShell : public test::ChromiumFixture {
 protected:
  WebShell() {
    // This record does not belong to the fixture, so it is emptied to keep an earlier test's loads
    // out.
    mainDocumentLoads() = {};
    auto settings = loadSettingsFrom(world.settingsFile()).settings;
    dns = std::make_shared<DnsService>(context.get_executor(), settings, preferences);
    runSync(context, dns->setupAliDnsClient());
    EnvironmentOptions options;
    options.dataRoot = temp.path();
    options.headless = true;
    options.processEnvironment = {{"HOME", home().string()}};
    environment = std::make_unique<WebViewEnvironmentHost>(context.get_executor(), *dns, options);
    shell = std::make_shared<WebShellPage>(context.get_executor(), ui, dns, *environment);
  }
  ~WebShell() override {
    shell->dispose();
    shell.reset();
    // This browser is not the base class's browser member, so it has to be closed here. It is null
    // if the test never started one.
    if (environment->webViewEnvironment) runSync(context, environment->webViewEnvironment->close());
  }

  void startAndWaitForTheSite() {
    shell->start();
    runSync(context, dns->runAliDnsBootstrap());
    test::runUntil(context, [&] { return dns->shellPageLoaded; });
  }

  test::RecordingUi ui;
  std::shared_ptr<DnsService> dns;
  std::unique_ptr<WebViewEnvironmentHost> environment;
  std::shared_ptr<WebShellPage> shell;
};

}  // namespace kiv::test
