#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "platform/ui_port.hpp"

namespace kiv {

class WebView;

std::string _mimeForName(const std::string& name);

// The native picker's answer in the page's form ("name", "mime", "base64"), or
// nothing when the dialog was cancelled or gave no bytes.
boost::asio::awaitable<std::optional<Json>> _pickImageNative(UiPort& ui);

// The "kivPickImage" handler: the page's uploader asks for an image.
void registerFilePickerHandler(WebView& controller, UiPort& ui);
boost::asio::awaitable<void> injectFilePickerBridge(std::shared_ptr<WebView> controller);

}  // namespace kiv
