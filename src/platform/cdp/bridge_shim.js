// The page's side of the shell bridge: window.kivBridge.callHandler(name, ...args)
// gives a Promise of the handler's result. Calls travel through the DevTools
// binding __kivBridgeSend; answers come back through __kivBridgeReply.
(function () {
  'use strict';
  if (window.kivBridge) return;
  var send = window.__kivBridgeSend;
  if (typeof send !== 'function') return;
  var nextId = 0;
  var pending = new Map();
  Object.defineProperty(window, '__kivBridgeReply', {
    value: function (id, ok, value) {
      var call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value); else call.reject(new Error(String(value)));
    },
  });
  Object.defineProperty(window, 'kivBridge', {
    value: Object.freeze({
      callHandler: function (name) {
        var args = Array.prototype.slice.call(arguments, 1);
        return new Promise(function (resolve, reject) {
          var id = ++nextId;
          pending.set(id, { resolve: resolve, reject: reject });
          try {
            send(JSON.stringify({ id: id, name: String(name), args: args }));
          } catch (e) {
            pending.delete(id);
            reject(e);
          }
        });
      },
    }),
  });
  // Tell the shell when the page takes the screen, as a full-screen request.
  document.addEventListener('fullscreenchange', function () {
    if (document.fullscreenElement) window.kivBridge.callHandler('__kivFullscreen');
  });
  // F12 belongs to the shell (developer tools), not to the page.
  window.addEventListener('keydown', function (event) {
    if (event.key !== 'F12' || !event.isTrusted) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    window.kivBridge.callHandler('__kivDevTools');
  }, true);
})();
