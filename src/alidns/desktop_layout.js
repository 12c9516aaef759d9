// Lays the site out at least MIN_WIDTH CSS pixels wide by rewriting its
// viewport declaration, again whenever the page may have replaced it.
(function () {
  if (window.__kivDesktopLayout) return;
  window.__kivDesktopLayout = true;
  var MIN_WIDTH = MIN_WIDTH_VALUE;
  function bump() {
    try {
      var meta = document.querySelector('meta[name="viewport"]');
      if (!meta) {
        meta = document.createElement('meta');
        meta.setAttribute('name', 'viewport');
        (document.head || document.documentElement).appendChild(meta);
      }
      var width = window.innerWidth || (document.documentElement && document.documentElement.clientWidth) || MIN_WIDTH;
      if (width < MIN_WIDTH) width = MIN_WIDTH;
      meta.setAttribute('content', 'width=' + width + ', initial-scale=1, maximum-scale=1, user-scalable=no');
      window.dispatchEvent(new Event('resize'));
    } catch (e) {}
  }
  window.__kivBumpDesktopLayout = bump;
  bump();
  document.addEventListener('DOMContentLoaded', bump);
  window.addEventListener('load', bump);
  window.addEventListener('popstate', function () { setTimeout(bump, 50); });
  var route = location.pathname + location.search;
  setInterval(function () {
    var now = location.pathname + location.search;
    if (now !== route) {
      route = now;
      bump();
    }
  }, 400);
})();
