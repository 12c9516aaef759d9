// Sends the site's chat sockets through the shell's loopback relay, so that
// they reach the bound address with the site's cookies; every other socket
// connects as the page asked. Every socket's open, error and close is logged.
// BOUND_HOST_VALUE, COMPANION_HOSTS_VALUE, PROXY_PORT_VALUE, PROXY_TOKEN_VALUE and
// USE_PROXY_VALUE are written in by the shell; the relay turns away any socket
// without the token.
(function () {
  if (window.__kivImWsPatch) return;
  window.__kivImWsPatch = true;

  var boundHost = BOUND_HOST_VALUE;
  var companionHosts = COMPANION_HOSTS_VALUE;
  var proxyPort = PROXY_PORT_VALUE;
  var proxyToken = PROXY_TOKEN_VALUE;
  var useProxy = USE_PROXY_VALUE;
  var IM_PATH_MARKERS = ['/im-api', '/prod-api/ws', '/websocket', '/sockjs'];

  function log(msg) {
    try {
      var pending = window.kivBridge.callHandler('kivLog', msg);
      if (pending && pending.catch) pending.catch(function () {});
    } catch (e) {}
  }

  // The URL as the browser's own constructor takes it: resolved against the
  // document's base URL, with http(s) meaning ws(s).
  function resolveWsUrl(url) {
    try {
      var parsed = new URL(url, document.baseURI);
      if (parsed.protocol === 'http:') parsed.protocol = 'ws:';
      else if (parsed.protocol === 'https:') parsed.protocol = 'wss:';
      return parsed.href;
    } catch (e) { return String(url); }
  }

  // The browser refuses fragments, other schemes and, from a secure page,
  // cleartext sockets; those stay with its constructor, which throws as usual,
  // rather than slip through the loopback relay.
  function browserWouldOpen(parsed) {
    if (parsed.href.indexOf('#') >= 0) return false;
    if (parsed.protocol === 'wss:') return true;
    return parsed.protocol === 'ws:' && !window.isSecureContext;
  }

  function isBindableHost(hostname) {
    var host = String(hostname || '').toLowerCase();
    if (!host) return false;
    if (host === boundHost) return true;
    if (companionHosts.indexOf(host) >= 0) return true;
    return host.endsWith('.' + boundHost);
  }

  function isBoundImWs(url) {
    var parsed;
    try { parsed = new URL(url); } catch (e) { return false; }
    if (!browserWouldOpen(parsed)) return false;
    var host = parsed.hostname.toLowerCase();
    var path = parsed.pathname.toLowerCase();
    if (!isBindableHost(host)) return false;
    if (companionHosts.indexOf(host) >= 0) return true;
    return IM_PATH_MARKERS.some(function (marker) { return path.indexOf(marker) >= 0; });
  }

  window.__kivRegisterCompanionHost = function (host) {
    if (!host) return;
    var lower = String(host).toLowerCase();
    if (companionHosts.indexOf(lower) >= 0) return;
    companionHosts.push(lower);
    log('[kiv-ws] companion host registered ' + lower);
  };

  function maybeProxy(url) {
    var resolved = resolveWsUrl(url);
    if (!useProxy || !isBoundImWs(resolved)) return resolved;
    log('[kiv-ws] rewrite ' + resolved);
    return 'ws://127.0.0.1:' + proxyPort + '/kiv-ws?target=' + encodeURIComponent(resolved) +
      '&token=' + encodeURIComponent(proxyToken);
  }

  var NativeWebSocket = window.WebSocket;
  if (!NativeWebSocket) return;

  function hostOf(url) {
    try { return new URL(url).hostname; } catch (e) { return ''; }
  }

  // Returning the page's own socket makes `new WebSocket(...)` yield it.
  function KivWebSocket(url, protocols) {
    var resolved = resolveWsUrl(url);
    if (isBindableHost(hostOf(resolved))) log('[kiv-ws] ws ' + resolved + ' bridge=' + 'false');
    var realUrl = maybeProxy(url);
    // The sub-protocols go with the proxied socket too: the relay offers them to
    // the site and answers with its choice, so `protocol` reads as without it.
    var socket = arguments.length > 1 ? new NativeWebSocket(realUrl, protocols) : new NativeWebSocket(realUrl);
    socket.addEventListener('open', function () {
      log('[kiv-im] WebSocket open url=' + resolved);
    });
    socket.addEventListener('error', function () {
      log('[kiv-im] WebSocket error url=' + resolved);
    });
    socket.addEventListener('close', function (event) {
      log('[kiv-im] WebSocket close url=' + resolved + ' code=' + event.code);
    });
    return socket;
  }

  KivWebSocket.prototype = NativeWebSocket.prototype;
  ['CONNECTING', 'OPEN', 'CLOSING', 'CLOSED'].forEach(function (name) {
    KivWebSocket[name] = NativeWebSocket[name];
  });
  try {
    Object.defineProperty(KivWebSocket, Symbol.hasInstance, {
      value: function (object) { return object instanceof NativeWebSocket; }
    });
  } catch (e) {}

  window.WebSocket = KivWebSocket;
  log('[kiv-ws] patch loaded bridge=' + 'false' + ' host=' + boundHost);
})();
