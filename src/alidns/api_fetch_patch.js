// Sends the site's API calls made with fetch and XMLHttpRequest to the shell,
// which makes them through the bound client. The shell answers with the text of
// a 200, with {status, body, type} for any other text answer, with
// {status, body: ""} for an empty answer, with {failed: true} when the call
// reached the site but no answer came (the call is then not made again), or
// with nothing when the page should make its own request.
// STREAM_MARKERS_VALUE holds the first two stream-host markers.
(function () {
  if (window.__kivApiFetchPatch) return;
  window.__kivApiFetchPatch = true;
  if (window.top !== window) return;
  var MARKERS = STREAM_MARKERS_VALUE;
  var API_PREFIXES = ['/prod-api/', '/im-api/', '/com-api/', '/jim-api/', '/api/', '/web/', '/rest_post', '/rest_get'];

  function bridge() {
    return window.kivBridge && typeof window.kivBridge.callHandler === 'function' ? window.kivBridge : null;
  }
  function absolute(url) {
    try { return new URL(url, location.href).href; } catch (e) { return String(url); }
  }
  function pathOf(url) {
    try { return new URL(absolute(url)).pathname.toLowerCase(); } catch (e) { return ''; }
  }
  function isStreamUrl(url) {
    var text = String(url).toLowerCase();
    if (text.indexOf('.flv') >= 0 || text.indexOf('.m3u8') >= 0 || text.indexOf('.ts') >= 0) return true;
    if (text.indexOf('/live/') >= 0) return true;
    return MARKERS.some(function (marker) { return marker && text.indexOf(marker) >= 0; });
  }
  function isApiUrl(url) {
    if (isStreamUrl(url)) return false;
    var path = pathOf(url);
    return API_PREFIXES.some(function (prefix) { return path.indexOf(prefix) === 0; });
  }
  function isImApiUrl(url) { return pathOf(url).indexOf('/im-api/') === 0; }

  // Arguments: URL, method, body (null for none), {credentials as fetch names
  // them, headers as [name, value] pairs the page gave}.
  function callShell(url, method, body, credentials, headers) {
    var hasBody = body !== null && body !== undefined && body !== '';
    var args = ['kivBoundFetch', absolute(url), method || 'GET', hasBody ? String(body) : null,
                { credentials: credentials, headers: headers || [] }];
    var b = bridge();
    return b.callHandler.apply(b, args);
  }
  // Bodies the browser encodes itself, each its own way (multipart under a fresh
  // boundary, a blob's bytes and type, form encoding, a stream). Calls with
  // them stay with the page: the browser sends them as they should go.
  var ENCODED_BODY = /^(Blob|File|FormData|ArrayBuffer|SharedArrayBuffer|URLSearchParams|ReadableStream|Document|HTMLDocument|XMLDocument)$/;
  function isEncodedBody(body) {
    if (body === null || typeof body !== 'object') return false;
    return ArrayBuffer.isView(body) || ENCODED_BODY.test(Object.prototype.toString.call(body).slice(8, -1));
  }

  // The shell's answer that is no text: its bytes, as base64, and the site's type.
  function isBytes(answer) { return answer !== null && typeof answer === 'object' && typeof answer.base64 === 'string'; }
  function bytesOf(answer) {
    var text = atob(answer.base64), bytes = new Uint8Array(text.length);
    for (var i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes;
  }
  // Text in the charset the site's type names, as the browser decodes it.
  function textOf(bytes, type) {
    var charset = /charset=\s*"?([^";\s]+)/i.exec(type || '');
    try { return new TextDecoder(charset ? charset[1] : 'utf-8').decode(bytes); } catch (e) { return new TextDecoder().decode(bytes); }
  }
  function isEmptyAnswer(answer) {
    return answer !== null && typeof answer === 'object' && answer.status >= 200 && answer.status <= 599;
  }
  function isTextReply(answer) { return isEmptyAnswer(answer) && typeof answer.body === 'string' && answer.body !== ''; }
  function isFailure(answer) { return answer !== null && typeof answer === 'object' && answer.failed === true; }

  // The headers a fetch call gives, as the browser would read them: the init's
  // replace the Request's.
  function fetchHeaders(input, init, isRequest) {
    var given = init && init.headers !== undefined ? init.headers : (isRequest ? input.headers : undefined);
    var pairs = [];
    try { new Headers(given).forEach(function (value, name) { pairs.push([name, value]); }); } catch (e) {}
    return pairs;
  }

  // What an aborted fetch rejects with: the signal's reason, as the browser's does.
  function abortReason(signal) {
    return signal.reason !== undefined ? signal.reason : new DOMException('signal is aborted without reason', 'AbortError');
  }
  // The call settles as the page's signal allows: aborted, at once, whatever the shell does later.
  function abortable(call, signal) {
    if (!signal) return call;
    return new Promise(function (resolve, reject) {
      var onAbort = function () { reject(abortReason(signal)); };
      signal.addEventListener('abort', onAbort, { once: true });
      call.then(function (value) { signal.removeEventListener('abort', onAbort); resolve(value); },
                function (error) { signal.removeEventListener('abort', onAbort); reject(error); });
    });
  }

  var realFetch = window.fetch;
  window.fetch = function (input, init) {
    var isRequest = typeof Request !== 'undefined' && input instanceof Request;
    var url = isRequest ? input.url : String(input);
    var body = init ? init.body : undefined;
    // The body of a Request object is not read here: such a call stays with the page.
    var requestBody = isRequest && input.body !== null && (body === undefined || body === null);
    if (!bridge() || !isApiUrl(absolute(url)) || requestBody || isEncodedBody(body)) {
      return realFetch.apply(this, arguments);
    }
    var self = this;
    var args = arguments;
    var method = (init && init.method) || (isRequest && input.method) || 'GET';
    var credentials = (init && init.credentials) || (isRequest && input.credentials) || 'same-origin';
    var signal = (init && init.signal) || (isRequest ? input.signal : null) || null;
    // A call aborted before it is made is never made.
    if (signal && signal.aborted) return Promise.reject(abortReason(signal));
    if (body !== undefined && body !== null && typeof body !== 'string') {
      try { body = JSON.stringify(body); } catch (e) { body = undefined; }
    }
    return abortable(callShell(url, method, body, credentials, fetchHeaders(input, init, isRequest)).then(function (answer) {
      if (typeof answer === 'string' && answer) {
        return new Response(answer, { status: 200, headers: { 'Content-Type': 'application/json;charset=utf-8' } });
      }
      if (isBytes(answer)) {
        return new Response(bytesOf(answer), { status: answer.status, headers: answer.type ? { 'Content-Type': answer.type } : {} });
      }
      if (isTextReply(answer)) {
        return new Response(answer.body, { status: answer.status, headers: answer.type ? { 'Content-Type': answer.type } : {} });
      }
      if (isEmptyAnswer(answer)) return new Response(null, { status: answer.status });
      if (isFailure(answer)) throw new TypeError('Failed to fetch');
      if (signal && signal.aborted) throw abortReason(signal);
      return realFetch.apply(self, args);
    }), signal);
  };

  var proto = XMLHttpRequest.prototype;
  var realOpen = proto.open;
  var realSend = proto.send;
  var realSetRequestHeader = proto.setRequestHeader;
  var realAbort = proto.abort;
  var SETTLED_FIELDS = ['status', 'readyState', 'responseText', 'response', 'responseURL'];
  proto.open = function (method, url) {
    var xhr = this;
    xhr.__kivMethod = method;
    xhr.__kivUrl = url;
    xhr.__kivHeaders = [];
    // A call opened again is a new one: what the last one settled with goes.
    clearTimeout(xhr.__kivTimer);
    xhr.__kivCall = null;
    SETTLED_FIELDS.forEach(function (name) { delete xhr[name]; });
    return realOpen.apply(xhr, arguments);
  };
  // A name set again adds its value to the first, as the browser combines them.
  proto.setRequestHeader = function (name, value) {
    var result = realSetRequestHeader.apply(this, arguments);
    var headers = this.__kivHeaders;
    if (!headers) return result;
    var key = String(name).toLowerCase();
    var known = headers.filter(function (pair) { return pair[0].toLowerCase() === key; })[0];
    if (known) known[1] += ', ' + String(value);
    else headers.push([String(name), String(value)]);
    return result;
  };
  function define(xhr, values) {
    Object.keys(values).forEach(function (name) {
      try { Object.defineProperty(xhr, name, { value: values[name], configurable: true }); } catch (e) {}
    });
  }
  // Ends the diverted call once, with its events as the browser fires them (to
  // handler properties and listeners alike); later news of it is dropped.
  // `response`, when given, is what the page's response type asks for instead of the text.
  function settle(xhr, status, text, events, response) {
    var call = xhr.__kivCall;
    if (!call || call.settled) return false;
    call.settled = true;
    clearTimeout(xhr.__kivTimer);
    define(xhr, { status: status, readyState: 4, responseText: text,
                  response: response === undefined ? text : response, responseURL: status ? call.url : '' });
    ['readystatechange'].concat(events).forEach(function (name) {
      xhr.dispatchEvent(name === 'readystatechange' ? new Event(name) : new ProgressEvent(name));
    });
    return true;
  }
  function deliver(xhr, status, text) { settle(xhr, status, text, ['load', 'loadend']); }
  // An answer that is no text, as the page's response type wants it.
  function deliverBytes(xhr, answer) {
    var bytes = bytesOf(answer), kind = xhr.responseType;
    if (kind === 'arraybuffer') return settle(xhr, answer.status, '', ['load', 'loadend'], bytes.buffer);
    if (kind === 'blob') return settle(xhr, answer.status, '', ['load', 'loadend'], new Blob([bytes], { type: answer.type || '' }));
    var text = textOf(bytes, answer.type), json = null;
    if (kind !== 'json') return deliver(xhr, answer.status, text);
    try { json = JSON.parse(text); } catch (e) {}
    settle(xhr, answer.status, '', ['load', 'loadend'], json);
  }
  // As a request whose connection broke: status 0, and the error events.
  function fail(xhr) { settle(xhr, 0, '', ['error', 'loadend']); }
  proto.abort = function () {
    var call = this.__kivCall;
    if (!call || call.settled) return realAbort.apply(this, arguments);
    settle(this, 0, '', ['abort', 'loadend']);
    define(this, { readyState: 0 });
  };
  proto.send = function (body) {
    var xhr = this;
    var url = absolute(xhr.__kivUrl);
    var method = String(xhr.__kivMethod || 'GET').toUpperCase();
    var diverted = bridge() && isApiUrl(url) && (method === 'GET' || (method === 'POST' && isImApiUrl(url)));
    // A GET sends no body whatever the page passes.
    if (!diverted || (method !== 'GET' && isEncodedBody(body))) return realSend.apply(xhr, arguments);
    var text = method === 'GET' || body === null || body === undefined ? '' : String(body);
    var credentials = xhr.withCredentials ? 'include' : 'same-origin';
    var call = xhr.__kivCall = { url: url, settled: false };
    // The page's time-out runs from its send, whoever makes the call.
    if (xhr.timeout > 0) xhr.__kivTimer = setTimeout(function () { settle(xhr, 0, '', ['timeout', 'loadend']); }, xhr.timeout);
    // Left to the page's own request: only if the page still waits for it.
    var sendItself = function () {
      if (call.settled) return;
      call.settled = true;
      clearTimeout(xhr.__kivTimer);
      xhr.__kivCall = null;
      realSend.call(xhr, body);
    };
    callShell(url, method, text, credentials, xhr.__kivHeaders).then(function (answer) {
      if (typeof answer === 'string' && answer) deliver(xhr, 200, answer);
      else if (isBytes(answer)) deliverBytes(xhr, answer);
      else if (isTextReply(answer)) deliver(xhr, answer.status, answer.body);
      else if (isEmptyAnswer(answer)) deliver(xhr, answer.status, '');
      else if (isFailure(answer)) fail(xhr);
      else sendItself();
    }, sendItself);
  };
})();
