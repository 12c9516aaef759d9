#include "alidns/webview_im_ws_patch.hpp"

#include "alidns/dns_service.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "ws_scripts.hpp"

namespace kiv {
namespace {

// The last occurrence is the script's own: the first ones name the placeholders in its comment.
void writeIn(std::string& script, const std::string& placeholder, const std::string& value) {
  script.replace(script.rfind(placeholder), placeholder.size(), value);
}

}  // namespace

std::string _wsPatchScript(const std::string& boundHost, unsigned short proxyPort,
                           const std::string& imHost) {
  auto host = toLower(boundHost);
  Json companions = Json::array();
  if (!imHost.empty()) companions.push_back(toLower(imHost));
  std::string script(embedded::kImWsPatch);
  writeIn(script, "BOUND_HOST_VALUE", toJsonText(host));
  writeIn(script, "COMPANION_HOSTS_VALUE", toJsonText(companions));
  writeIn(script, "PROXY_PORT_VALUE", std::to_string(proxyPort));
  writeIn(script, "USE_PROXY_VALUE", host.empty() ? "false" : "true");
  return script;
}

std::string wsPatchScriptFor(const DnsService& dns, unsigned short proxyPort) {
  const auto& companions = dns.settings().companionHosts;
  std::string imHost = companions.size() > 1 ? companions[1] : "";
  return _wsPatchScript(dns.targetHost(), proxyPort, imHost);
}

}  // namespace kiv
