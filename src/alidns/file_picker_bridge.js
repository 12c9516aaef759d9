// Takes over the site's image uploader: a click asks the shell for an image
// through its native file dialog and hands the file to the uploader's input.
(function () {
  if (window.__kivFilePickBridge) return;
  window.__kivFilePickBridge = true;
  function log(message) {
    try {
      if (window.kivBridge) window.kivBridge.callHandler('kivLog', '[file-bridge] ' + message).catch(function () {});
    } catch (e) {}
  }
  function inputFor(target) {
    var uploader = target && target.closest ? target.closest('.van-uploader') : null;
    return uploader ? uploader.querySelector('input[type="file"]') : null;
  }
  function apply(input, picked) {
    if (!picked || !picked.base64) return false;
    try {
      var binary = atob(picked.base64);
      var bytes = new Uint8Array(binary.length);
      for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
      var file = new File([bytes], picked.name || 'image.jpg', { type: picked.mime || 'image/jpeg' });
      var transfer = new DataTransfer();
      transfer.items.add(file);
      input.files = transfer.files;
      input.dispatchEvent(new Event('change', { bubbles: true }));
      return true;
    } catch (e) {
      log('set files failed: ' + e);
      return false;
    }
  }
  document.addEventListener('click', function (event) {
    var input = inputFor(event.target);
    if (!input || !window.kivBridge) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    var accept = input.getAttribute('accept') || 'image/*';
    log('pick via bridge accept=' + accept);
    window.kivBridge.callHandler('kivPickImage', { accept: accept, capture: input.hasAttribute('capture') ? 'environment' : null })
      .then(function (picked) {
        if (picked && apply(input, picked)) log('picked ' + (picked.name || ''));
      }, function (error) { log('pick failed: ' + error); });
  }, true);
})();
