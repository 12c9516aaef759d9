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
      // The frame is a new one: what went to its predecessor is not in it.
      window.__kivPushedStream = {};
      if (window.kivBridge) window.kivBridge.callHandler('kivOnPlayerIframeReady').catch(function () {});
    } catch (e) {}
  });
})();
