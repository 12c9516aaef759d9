// Stops clicks and pop-ups that leave the site and asks the shell instead.
// SITE_HOST, PLAYER_HOST, PLAYER_DOMAIN and PULL_MARKER are filled in by the shell.
(function () {
  if (window.__dohExternalLinkHook) return;
  window.__dohExternalLinkHook = true;
  var SITE_HOST = 'SITE_HOST_VALUE';
  var PLAYER_HOST = 'PLAYER_HOST_VALUE';
  var PLAYER_DOMAIN = 'PLAYER_DOMAIN_VALUE';
  var PULL_MARKER = 'PULL_MARKER_VALUE';
  function resolve(link) { return new URL(link, location.href); }
  function isVideoCompanion(link) {
    try {
      var host = resolve(link).hostname.toLowerCase();
      return host === PLAYER_HOST || (PLAYER_DOMAIN && host.indexOf('.' + PLAYER_DOMAIN) >= 0) ||
             (PULL_MARKER && host.indexOf(PULL_MARKER) >= 0);
    } catch (e) { return false; }
  }
  function isBoundSite(link) {
    try {
      var host = resolve(link).host;
      return host === SITE_HOST || host.endsWith('.' + SITE_HOST);
    } catch (e) { return false; }
  }
  function isExternal(link) {
    try { resolve(link); return !isBoundSite(link); } catch (e) { return false; }
  }
  function shouldIntercept(link) {
    if (!link || link.indexOf('javascript:') === 0 || link.indexOf('about:') === 0) return false;
    try { if (resolve(link).href === location.href) return false; } catch (e) { return false; }
    if (isVideoCompanion(link) || isBoundSite(link)) return false;
    return isExternal(link);
  }
  function prompt(link) {
    try {
      if (window.kivBridge) window.kivBridge.callHandler('promptExternal', String(link), location.href).catch(function () {});
    } catch (e) {}
  }
  document.addEventListener('click', function (event) {
    var anchor = event.target && event.target.closest ? event.target.closest('a') : null;
    var link = anchor ? anchor.getAttribute('href') : null;
    if (!link || !shouldIntercept(link)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    prompt(resolve(link).href);
  }, true);
  var pageOpen = window.open;
  window.open = function (link) {
    if (link && shouldIntercept(String(link))) {
      prompt(resolve(String(link)).href);
      return null;
    }
    return pageOpen.apply(window, arguments);
  };
})();
