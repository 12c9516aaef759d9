#include "alidns/webview_im_ws_patch.hpp"

#include "alidns/dns_service.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "ws_scripts.hpp"

namespace kiv {
namespace {

// The last occurrence is the script's own: the first ones name the placeholders in its comment.
}  // namespace

std::string _wsPatchScript(const std::string& boundHost, unsigned short proxyPort,
                           const std::string& imHost) {
  auto host = toLower(boundHost);
  Json companions = Json::array();
  if (!imHost.empty()) companions.push_back(toLower(imHost));
  return fillPlaceholders(embedded::kImWsPatch, {{"BOUND_HOST_VALUE", toJsonText(host)},
                                                 {"COMPANION_HOSTS_VALUE", toJsonText(companions)},
                                                 {"PROXY_PORT_VALUE", std::to_string(proxyPort)},
                                                 {"USE_PROXY_VALUE", host.empty() ? "false" : "true"}});
}

std::string wsPatchScriptFor(const DnsService& dns, unsigned short proxyPort) {
  const auto& companions = dns.settings().companionHosts;
  std::string imHost = companions.size() > 1 ? companions[1] : "";
  return _wsPatchScript(dns.targetHost(), proxyPort, imHost);
}

}  // namespace kiv
