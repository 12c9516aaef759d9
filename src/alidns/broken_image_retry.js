// Retries each broken image once, over https with a cache-busting parameter,
// and reports both events to the image log. Runs again at every load stop.
(function () {
  function report(type, url) {
    try { window.kivBridge.callHandler('imageDebug', type, url || '').catch(function () {}); } catch (e) {}
  }
  function upgrade(url) { return url.indexOf('http://') === 0 ? 'https://' + url.slice(7) : url; }
  function sourceOf(img) { return img.currentSrc || img.src || ''; }
  function bust(url) {
    var now = Date.now();
    try {
      var parsed = new URL(url);
      parsed.searchParams.delete('_dohrt');
      parsed.searchParams.append('_dohrt', String(now));
      return parsed.href;
    } catch (e) {
      return url + (url.indexOf('?') >= 0 ? '&' : '?') + '_dohrt=' + now;
    }
  }
  function retry(img) {
    if (img.dataset.dohRetried === '1') return;
    var src = sourceOf(img);
    if (!src || src.indexOf('data:') === 0) return;
    img.dataset.dohRetried = '1';
    var next = bust(upgrade(src));
    report('retry', next);
    img.src = next;
  }
  Array.prototype.forEach.call(document.images, function (img) {
    if (img.complete && img.naturalWidth === 0) {
      report('broken', sourceOf(img));
      retry(img);
    }
    img.addEventListener('error', function () {
      report('broken', sourceOf(img));
      retry(img);
    }, { once: true });
  });
})();
