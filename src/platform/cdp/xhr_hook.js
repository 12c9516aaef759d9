// Offers every asynchronous XMLHttpRequest to the shell before it is sent; when
// the shell answers with a URL, the request goes there instead (the page's
// headers replayed), otherwise it goes out unchanged.
(function () {
  'use strict';
  if (window.__kivXhrHook) return;
  window.__kivXhrHook = true;
  var proto = XMLHttpRequest.prototype;
  var realOpen = proto.open;
  var realSend = proto.send;
  var realSetHeader = proto.setRequestHeader;
  proto.open = function (method, url, async) {
    this.__kivXhr = { method: String(method || 'GET'), url: String(url), async: async !== false, headers: [] };
    return realOpen.apply(this, arguments);
  };
  proto.setRequestHeader = function (name, value) {
    if (this.__kivXhr) this.__kivXhr.headers.push([String(name), String(value)]);
    return realSetHeader.apply(this, arguments);
  };
  // Bodies the browser encodes itself, each its own way (multipart under a fresh
  // boundary, a blob's bytes and type, form encoding, a document).
  var ENCODED_BODY = /^(Blob|File|FormData|ArrayBuffer|SharedArrayBuffer|URLSearchParams|ReadableStream|Document|HTMLDocument|XMLDocument)$/;
  function isEncodedBody(body) {
    if (body === null || typeof body !== 'object') return false;
    return ArrayBuffer.isView(body) || ENCODED_BODY.test(Object.prototype.toString.call(body).slice(8, -1));
  }
  proto.send = function (body) {
    var xhr = this;
    var info = xhr.__kivXhr;
    if (!info || !info.async || !window.kivBridge) return realSend.apply(xhr, arguments);
    var method = info.method.toUpperCase();
    // GET and HEAD send no body. An encoded body goes out with the page's own
    // request, as the browser encodes it; any other becomes text, as XHR makes it.
    var bodyless = method === 'GET' || method === 'HEAD' || body === null || body === undefined;
    if (!bodyless && isEncodedBody(body)) return realSend.apply(xhr, arguments);
    var absolute;
    try { absolute = new URL(info.url, location.href).href; } catch (e) { absolute = info.url; }
    window.kivBridge.callHandler('__kivAjax', absolute, method, bodyless ? null : String(body), info.headers,
                                 !!xhr.withCredentials)
      .then(function (replacement) {
        if (typeof replacement === 'string' && replacement) {
          realOpen.call(xhr, info.method, replacement, true);
          info.headers.forEach(function (h) { try { realSetHeader.call(xhr, h[0], h[1]); } catch (e) {} });
        }
        realSend.call(xhr, body);
      }, function () { realSend.call(xhr, body); });
  };
})();
