// Inside the player frame (and on the player site): once the player got match
// data with a live stream, later data without one is kept from its listeners,
// so a late or partial answer cannot take the stream away. Failed stream
// fetches are logged. The shell writes in the player site's domain as PLAYER_DOMAIN_VALUE.
(function () {
  if (window.__kivStreamPatch) return;
  window.__kivStreamPatch = true;
  var PLAYER_DOMAIN = PLAYER_DOMAIN_VALUE;

  function log(message) {
    var text = String(message);
    try { console.log(text); } catch (e) {}
    try {
      if (window.kivBridge) window.kivBridge.callHandler('kivLog', text).catch(function () {});
    } catch (e) {}
  }

  if (String(location.hostname || '').indexOf(PLAYER_DOMAIN) < 0) return;

  function has(object, key) {
    return object[key] !== undefined && object[key] !== null;
  }
  // The match-data message in the event, or null. A text message is only read;
  // an object message gets its data normalised in place, for the player to see.
  function matchMessageOf(raw) {
    var message;
    if (typeof raw === 'string') {
      if (raw.indexOf('sendMatchData') < 0) return null;
      message = JSON.parse(raw);
    } else if (raw && typeof raw === 'object' && raw.action === 'sendMatchData') {
      message = raw;
    } else {
      return null;
    }
    var data = message !== null && typeof message === 'object' ? message.data : undefined;
    if (data && typeof data === 'object' && !has(data, 'matchinfo') && has(data, 'live_urls')) {
      message.data = { matchinfo: data };
    }
    return message;
  }
  function activeCount(message) {
    var data = message !== null && typeof message === 'object' ? message.data : undefined;
    var info = data && typeof data === 'object' ? data.matchinfo : undefined;
    var liveUrls = info && Array.isArray(info.live_urls) ? info.live_urls : [];
    return liveUrls.filter(function (entry) {
      // Loose on purpose: the site sends the status as 1 or as "1".
      return entry && entry.status == 1 && entry.url;
    }).length;
  }

  // Capture phase, added at document start: ahead of every listener of the player.
  window.addEventListener('message', function (event) {
    try {
      var message = matchMessageOf(event.data);
      if (!message) return;
      if (activeCount(message) > 0) {
        window.__kivHasGoodMatch = true;
      } else if (window.__kivHasGoodMatch) {
        event.stopImmediatePropagation();
      }
    } catch (e) {}
  }, true);

  var realFetch = window.fetch;
  if (typeof realFetch !== 'function') return;
  window.fetch = function (input) {
    var url = typeof Request !== 'undefined' && input instanceof Request ? input.url : String(input);
    return realFetch.apply(this, arguments).catch(function (error) {
      if (url.indexOf('.flv') >= 0) log('[kiv-stream] fetch failed ' + url + ' ' + error);
      throw error;
    });
  };
})();
