// Posts a match's data into the player frame, and the advert tips of its first
// active stream that has a stream id. Evaluated in the main frame; completes with
// "dedup" when this document already got the stream, "no-iframe" when there is no
// player frame, else the stream URL. The shell writes in the match id, the stream
// URL, the match information and the player site's domain, as JSON literals.
(function (mid, streamUrl, info, playerDomain) {
  var pushed = window.__kivPushedStream;
  if (pushed && pushed[mid] === streamUrl) return 'dedup';

  var frame = null;
  var frames = document.querySelectorAll('iframe');
  for (var i = 0; i < frames.length; i++) {
    var src = frames[i].getAttribute('src');
    if (src !== null && src.indexOf(playerDomain) >= 0) {
      frame = frames[i];
      break;
    }
  }
  if (!frame || !frame.contentWindow) return 'no-iframe';
  var player = frame.contentWindow;

  player.postMessage(JSON.stringify({ action: 'sendMatchData', data: { matchinfo: info } }), '*');
  var liveUrls = info && Array.isArray(info.live_urls) ? info.live_urls : [];
  for (var j = 0; j < liveUrls.length; j++) {
    var entry = liveUrls[j];
    // Loose on purpose: the site sends the status as 1 or as "1".
    if (entry && entry.status == 1 && entry.streamId) {
      player.postMessage(JSON.stringify({ action: 'sendAdTips', data: { id: 0, streamId: String(entry.streamId) } }), '*');
      break;
    }
  }

  if (!window.__kivPushedStream) window.__kivPushedStream = {};
  window.__kivPushedStream[mid] = streamUrl;
  return streamUrl;
})(MID_VALUE, STREAM_URL_VALUE, INFO_VALUE, PLAYER_DOMAIN_VALUE);
