#pragma once
// What a user copying a formatted line with a picture puts on the
// clipboard, made from a name so that each copy has bytes of its own.
#include <QBuffer>
#include <QByteArray>
#include <QCryptographicHash>
#include <QImage>
#include <QString>

namespace rich_content {

inline QByteArray html(const QString& name) {
  return QStringLiteral("<p><b>%1</b> <i>rich</i></p>").arg(name.toHtmlEscaped()).toUtf8();
}

// A 3x2 picture coloured by the name's digest.
inline QByteArray png(const QString& name) {
  const QByteArray hash = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256);
  QImage image(3, 2, QImage::Format_RGB32);
  for (int i = 0; i < 6; ++i)
    image.setPixel(i % 3, i / 3,
                   qRgb(static_cast<uchar>(hash[i * 3]), static_cast<uchar>(hash[i * 3 + 1]),
                        static_cast<uchar>(hash[i * 3 + 2])));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

}  // namespace rich_content
