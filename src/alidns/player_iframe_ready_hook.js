// Tells the shell when the player frame announces itself ("iframeReady"), so
// that the match data is pushed again into the fresh player.
(function () {
  if (window.__kivIframeReadyHook) return;
  window.__kivIframeReadyHook = true;
  window.addEventListener('message', function (event) {
    try {
      var data = event.data;
      if (data === undefined || data === null || data === '') return;
      if (typeof data === 'string') data = JSON.parse(data);
      if (!data || typeof data !== 'object' || data.action !== 'iframeReady') return;
      if (window.kivBridge) window.kivBridge.callHandler('kivOnPlayerIframeReady').catch(function () {});
    } catch (e) {}
  });
})();
