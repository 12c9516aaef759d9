/*
 * Builds the page script that redirects chat sockets, by filling the hosts, proxy port and token
 * that wsPatchScriptFor() collects into an embedded template.
 */
#include "alidns/webview_im_ws_patch.hpp"

#include "alidns/dns_service.hpp"
#include "alidns/kiv_ws_proxy.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "ws_scripts.hpp"

namespace kiv {

std::string _wsPatchScript(const std::string& boundHost, unsigned short proxyPort,
                           const std::string& imHost, const std::string& proxyToken) {
  auto host = toLower(boundHost);
  Json companions = Json::array();
  if (!imHost.empty()) companions.push_back(toLower(imHost));
  // Strings go in as JSON text, so quotes in a value are escaped and cannot end the script's
  // literal early. An empty bound host switches the proxy off.
  return fillPlaceholders(embedded::kImWsPatch,
                          {{"BOUND_HOST_VALUE", toJsonText(host)},
                           {"COMPANION_HOSTS_VALUE", toJsonText(companions)},
                           {"PROXY_PORT_VALUE", std::to_string(proxyPort)},
                           {"PROXY_TOKEN_VALUE", toJsonText(proxyToken)},
                           {"USE_PROXY_VALUE", host.empty() ? "false" : "true"}});
}

std::string wsPatchScriptFor(const DnsService& dns, unsigned short proxyPort) {
  const auto& companions = dns.settings().companionHosts;
  // With fewer than two companions the script gets an empty companion list.
  std::string imHost = companions.size() > 1 ? companions[1] : "";
  return _wsPatchScript(dns.targetHost(), proxyPort, imHost, kivWsProxyToken());
}

}  // namespace kiv
