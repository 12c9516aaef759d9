#pragma once

#include <string>

namespace kiv {

class DnsService;

// The document-start script, for every frame of the bound site, that sends the
// page's chat sockets through the loopback proxy on `proxyPort`, each proxied URL
// carrying `proxyToken`. `imHost` is the chat service's host, a companion host
// whose sockets go through whatever their path.
std::string _wsPatchScript(const std::string& boundHost, unsigned short proxyPort,
                           const std::string& imHost, const std::string& proxyToken);

// The script for the service's site host and chat host (the second companion host),
// with the run's proxy token.
std::string wsPatchScriptFor(const DnsService& dns, unsigned short proxyPort);

}  // namespace kiv
