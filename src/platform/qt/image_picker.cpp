#include "platform/qt/image_picker.hpp"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMimeDatabase>

#include "base/kiv_log.hpp"

namespace kiv {

std::optional<PickedImage> readPickedImage(const QString& path) {
  QFileInfo info(path);
  if (info.size() > kMaxPickedImageBytes) {
    kivLogKey("[file-bridge] picked file too large (" + std::to_string(info.size()) +
              " bytes): " + path.toStdString());
    return std::nullopt;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    kivLogKey("[file-bridge] cannot read picked file: " + path.toStdString());
    return std::nullopt;
  }
  auto bytes = file.readAll();
  auto mime = QMimeDatabase().mimeTypeForFileNameAndData(path, bytes).name();
  return PickedImage{info.fileName().toStdString(), mime.toStdString(),
                     bytes.toBase64().toStdString()};
}

std::optional<PickedImage> pickImageWithDialog(QWidget* parent) {
  auto path = QFileDialog::getOpenFileName(parent, "选择图片", QString(),
                                           "图片 (*.png *.jpg *.jpeg *.gif *.webp *.bmp)");
  if (path.isEmpty()) return std::nullopt;
  return readPickedImage(path);
}

}  // namespace kiv
