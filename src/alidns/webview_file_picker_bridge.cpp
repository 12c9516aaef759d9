#include "alidns/webview_file_picker_bridge.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/kiv_log.hpp"
#include "base/shared_result.hpp"
#include "base/text.hpp"
#include "page_scripts.hpp"
#include "platform/web_view_port.hpp"

namespace kiv {

// "A.PNG" gives image/png; .jpg and unknown endings share the fallback.
std::string _mimeForName(const std::string& name) {
  auto lower = toLower(name);
  for (auto [ending, type] : {std::pair{".png", "image/png"}, std::pair{".gif", "image/gif"},
                              std::pair{".webp", "image/webp"}, std::pair{".heic", "image/heic"},
                              std::pair{".bmp", "image/bmp"}}) {
    if (endsWith(lower, ending)) return type;
  }
  return "image/jpeg";
}

boost::asio::awaitable<std::optional<Json>> _pickImageNative(UiPort& ui) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Shared ownership keeps the result alive for whichever ends last, the callback or this
  // coroutine.
  auto answer = std::make_shared<SharedResult<std::optional<PickedImage>>>(executor);
  ui.pickImage([answer](std::optional<PickedImage> picked) { answer->set(std::move(picked)); });
  auto picked = co_await answer->wait();
  if (!picked || picked->base64.empty()) co_return std::nullopt;
  std::string name = picked->name.empty() ? "image.jpg" : picked->name;
  std::string mime = picked->mime.empty() ? _mimeForName(name) : picked->mime;
  co_return Json{{"name", name}, {"mime", mime}, {"base64", picked->base64}};
}

void registerFilePickerHandler(WebView& controller, UiPort& ui) {
  controller.addHandler("kivPickImage", [&ui](Json, BridgeCall) -> boost::asio::awaitable<Json> {
    try {
      auto picked = co_await _pickImageNative(ui);
      co_return picked ? *picked : Json();
    } catch (const std::exception& e) {
      kivLogKey(std::string("[file-bridge] pick error: ") + e.what());
      co_return Json();
    }
  });
}

boost::asio::awaitable<void> injectFilePickerBridge(std::shared_ptr<WebView> controller) {
  if (!controller) co_return;
  std::string bridge(embedded::kFilePickerBridge);
  co_await controller->evaluate(bridge);
}

}  // namespace kiv
