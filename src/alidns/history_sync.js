// Tells the shell about in-page history changes (pushState, replaceState, back).
(function () {
  if (window.__kivHistorySync) return;
  window.__kivHistorySync = true;
  function sync() {
    try {
      if (window.kivBridge) window.kivBridge.callHandler('kivNavSync', location.href).catch(function () {});
    } catch (e) {}
  }
  window.addEventListener('popstate', sync);
  ['pushState', 'replaceState'].forEach(function (name) {
    var original = history[name];
    history[name] = function () {
      var result = original.apply(history, arguments);
      sync();
      return result;
    };
  });
})();
