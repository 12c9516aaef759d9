#pragma once

#include <QLabel>

namespace kiv {

// A wrapped, centred line of text in the pages' type sizes. Plain text only:
// some of what the pages show comes from outside.
inline QLabel* centredLabel(const QString& text, int pointSize, QWidget* parent,
                            bool bold = false) {
  auto* label = new QLabel(text, parent);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  QFont font = label->font();
  font.setPointSize(pointSize);
  font.setBold(bold);
  label->setFont(font);
  return label;
}

}  // namespace kiv
