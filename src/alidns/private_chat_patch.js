// Drives the page's own chat store until the private chat is initialised and
// connected: inside the shell the store's start-up actions do not complete by
// themselves. Runs at document end in the main frame.
(function () {
  if (window.__kivPrivateChatPatch) return;
  window.__kivPrivateChatPatch = true;

  function log(text) {
    try {
      var pending = window.kivBridge.callHandler('kivLog', text);
      if (pending && pending.catch) pending.catch(function () {});
    } catch (e) {}
  }

  try {
    var MAX_ATTEMPT = 4;
    var HOOK_INTERVAL_MS = 250;
    var HOOK_MAX_TRIES = 81;
    var HOST_READY_DELAY_MS = 400;
    var OPEN_CHAT_DELAY_MS = 300;

    function retryWait(attempt) {
      if (attempt === 0) return 800;
      if (attempt === 1) return 2000;
      return 4000;
    }

    function wait(ms) {
      return new Promise(function (resolve) { setTimeout(resolve, ms); });
    }

    function appInstance() {
      var element = document.getElementById('app');
      return element && element.__vue__ ? element.__vue__ : null;
    }

    function chatStore() {
      var app = appInstance();
      return app && app.$store ? app.$store : null;
    }

    function eventBus() {
      var app = appInstance();
      return (app && app.$bus) || window.$bus || null;
    }

    function userIdOf(user) {
      if (!user) return '';
      return user.user_uid || user.uid || '';
    }

    function storeUserId(store) {
      return userIdOf(store.state.ws.imUserInfo);
    }

    function isConnected(store) {
      return !!store.state.ws.socketConnected;
    }

    // Store actions may throw instead of rejecting; both become a rejection.
    function dispatch(store, action) {
      return new Promise(function (resolve) { resolve(store.dispatch(action)); });
    }

    function connect(store) {
      if (!storeUserId(store)) {
        log('[kiv-im] ensure abort no user_uid after initIm');
        return Promise.resolve();
      }
      return dispatch(store, 'ws/initWebsocket')
        .then(function () {
          log('[kiv-im] initWebsocket done connected=' + isConnected(store));
          return dispatch(store, 'ws/addCustomerFriend');
        })
        .then(function () {
          log('[kiv-im] addCustomerFriend done');
        })
        .catch(function (error) {
          log('[kiv-im] initWebsocket chain failed: ' + error);
          throw error;
        });
    }

    function initAndConnect(store) {
      if (storeUserId(store)) return connect(store);
      return dispatch(store, 'ws/initIm').then(function () {
        log('[kiv-im] initIm done user_uid=' + storeUserId(store));
        return connect(store);
      });
    }

    function ensurePrivateIm(reason, attempt) {
      if (reason === 'player-nav' && String(location.pathname || '').toLowerCase().indexOf('/player/') !== 0) {
        return Promise.resolve();
      }
      var store = chatStore();
      if (!store || !store.state || !store.state.ws) {
        log('[kiv-im] ensure skip no ws store (' + reason + ')');
        return Promise.resolve();
      }
      log('[kiv-im] ensure reason=' + reason + ' try=' + attempt + ' hasUid=' + !!storeUserId(store) +
          ' connected=' + isConnected(store));
      return new Promise(function (resolve) { resolve(initAndConnect(store)); }).catch(function (error) {
        if (attempt >= MAX_ATTEMPT) throw error;
        log('[kiv-im] ensure retry ' + (attempt + 1) + ' after: ' + error);
        return wait(retryWait(attempt)).then(function () {
          return ensurePrivateIm(reason, attempt + 1);
        });
      });
    }

    window.__kivEnsurePrivateIm = function (reason) {
      var run;
      try {
        run = ensurePrivateIm(reason || 'call', 0);
      } catch (error) {
        run = Promise.reject(error);
      }
      return run.catch(function (error) {
        log('[kiv-im] ensure failed: ' + error);
      });
    };

    window.__kivOnImHostReady = function (host) {
      if (host) {
        try {
          if (typeof window.__kivRegisterCompanionHost === 'function') window.__kivRegisterCompanionHost(host);
        } catch (e) {}
      }
      log('[kiv-im] im host ready ' + (host || ''));
      setTimeout(function () { window.__kivEnsurePrivateIm('im-host-ready'); }, HOST_READY_DELAY_MS);
    };

    function hookBus() {
      var bus = eventBus();
      if (!bus || typeof bus.$on !== 'function') return false;
      if (bus.__kivOpenChatHooked) return true;
      bus.__kivOpenChatHooked = true;
      bus.$on('open-chat', function () {
        log('[kiv-im] event open-chat');
        setTimeout(function () { window.__kivEnsurePrivateIm('open-chat'); }, OPEN_CHAT_DELAY_MS);
      });
      log('[kiv-im] hooked open-chat');
      return true;
    }

    // The app mounts its instance some time after the document is parsed.
    var hookTries = 0;
    function tryHook() {
      hookTries++;
      var hooked = false;
      try {
        hooked = hookBus();
      } catch (e) {}
      return hooked || hookTries >= HOOK_MAX_TRIES;
    }
    if (!tryHook()) {
      var hookTimer = setInterval(function () {
        if (tryHook()) clearInterval(hookTimer);
      }, HOOK_INTERVAL_MS);
    }
  } catch (error) {
    log('[kiv-im] patch error: ' + error);
  }
})();
