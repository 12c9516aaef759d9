// Moves the page's plain-http images to https, now and as they are added:
// the content hosts often answer on https only where the site is blocked.
(function () {
  if (window.__dohHttpsImgHook) return;
  window.__dohHttpsImgHook = true;
  function upgrade(url) { return url.indexOf('http://') === 0 ? 'https://' + url.slice(7) : url; }
  function fix(img) {
    var src = img.getAttribute('src');
    if (src && src.indexOf('http://') === 0) img.src = upgrade(src);
    var srcset = img.getAttribute('srcset');
    if (srcset && srcset.indexOf('http://') >= 0) img.setAttribute('srcset', srcset.split('http://').join('https://'));
  }
  function scan(node) {
    if (!node || node.nodeType !== 1) return;
    if (node.tagName === 'IMG') fix(node);
    if (node.querySelectorAll) Array.prototype.forEach.call(node.querySelectorAll('img'), fix);
  }
  scan(document.documentElement);
  new MutationObserver(function (mutations) {
    mutations.forEach(function (mutation) { Array.prototype.forEach.call(mutation.addedNodes, scan); });
  }).observe(document.documentElement, { childList: true, subtree: true });
})();
