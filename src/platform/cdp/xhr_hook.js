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
    var previous = this.__kivXhr;
    if (previous) clearTimeout(previous.timer);
    this.__kivXhr = { method: String(method || 'GET'), url: String(url), async: async !== false, headers: [] };
    ['readyState', 'status', 'responseURL'].forEach(function (name) { delete this[name]; }, this);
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
  // While the shell decides, the page may abort or run out of time: the call
  // then ends here, with the events the browser would fire, and is never sent.
  var realAbort = proto.abort;
  function define(xhr, values) {
    Object.keys(values).forEach(function (name) {
      try { Object.defineProperty(xhr, name, { value: values[name], configurable: true }); } catch (e) {}
    });
  }
  function giveUp(xhr, info, event) {
    if (!info.waiting) return;
    info.waiting = false;
    clearTimeout(info.timer);
    define(xhr, { readyState: 4, status: 0 });
    [new Event('readystatechange'), new ProgressEvent(event), new ProgressEvent('loadend')].forEach(function (e) {
      xhr.dispatchEvent(e);
    });
    if (event === 'abort') define(xhr, { readyState: 0 });
  }
  proto.abort = function () {
    var info = this.__kivXhr;
    if (info && info.waiting) return giveUp(this, info, 'abort');
    return realAbort.apply(this, arguments);
  };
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
    info.waiting = true;
    var sentAt = Date.now();
    if (xhr.timeout > 0) info.timer = setTimeout(function () { giveUp(xhr, info, 'timeout'); }, xhr.timeout);
    var proceed = function (replacement) {
      if (!info.waiting) return;  // the page gave it up
      info.waiting = false;
      clearTimeout(info.timer);
      if (typeof replacement === 'string' && replacement) {
        var timeout = xhr.timeout;
        realOpen.call(xhr, info.method, replacement, true);
        info.headers.forEach(function (h) { try { realSetHeader.call(xhr, h[0], h[1]); } catch (e) {} });
        // The page asked for its URL, and its time-out runs from its own send.
        Object.defineProperty(xhr, 'responseURL', { get: function () { return xhr.readyState >= 2 ? absolute : ''; },
                                                    configurable: true });
        if (timeout > 0) xhr.timeout = Math.max(1, timeout - (Date.now() - sentAt));
      }
      realSend.call(xhr, body);
    };
    window.kivBridge.callHandler('__kivAjax', absolute, method, bodyless ? null : String(body), info.headers,
                                 !!xhr.withCredentials)
      .then(proceed, function () { proceed(null); });
  };
})();
