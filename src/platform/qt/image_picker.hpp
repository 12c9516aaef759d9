#pragma once

#include <QString>
#include <QWidget>
#include <optional>

#include "platform/ui_port.hpp"

namespace kiv {

// Larger files are refused: the page gets them as base64 text in one message.
inline constexpr qint64 kMaxPickedImageBytes = 20 * 1024 * 1024;

// Reads a picked file into the page's form: name, type and base64 content.
// Nothing (with a log line) when it cannot be read or is too large.
std::optional<PickedImage> readPickedImage(const QString& path);

// The system's file dialog for images; nothing when cancelled.
std::optional<PickedImage> pickImageWithDialog(QWidget* parent);

}  // namespace kiv
