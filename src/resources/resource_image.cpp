#include "resources/resource_image.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include "resources/resource_store.h"

namespace qm::resources {

namespace {

// "png" of "ui/a/b.PNG"; empty when the last name has no suffix.
QByteArray SuffixFormat(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 >= path.size()) return {};
  return QByteArray(path.data() + dot + 1, static_cast<qsizetype>(path.size() - dot - 1)).toLower();
}

}  // namespace

std::unique_ptr<QImage> LoadImageFromResource(const std::string& path) {
  const uint8_t* data = nullptr;
  int32_t size = 0;
  std::vector<uint8_t> buffer;
  if (LoadResource(path, &data, &size, buffer) == 0) {
    data = buffer.data();
    size = static_cast<int32_t>(buffer.size());
  }
  if (!data || size <= 0) return nullptr;
  // The name's suffix picks the decoder first, with Qt's guessing off.
  // Qt otherwise asks every image plugin whether it reads the bytes, which
  // loads them all (and their libraries) into the process while it starts;
  // a PNG, as the window's pictures are, needs none of them. Bytes that do
  // not match their suffix, and names without one, are read by their
  // content.
  QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), size);
  auto image = std::make_unique<QImage>();
  if (QByteArray format = SuffixFormat(path); !format.isEmpty()) {
    QBuffer device(&bytes);
    device.open(QIODevice::ReadOnly);
    QImageReader reader(&device, format);
    reader.setAutoDetectImageFormat(false);
    if (reader.read(image.get()) && !image->isNull()) return image;
  }
  if (!image->loadFromData(bytes) || image->isNull()) return nullptr;
  return image;
}

}  // namespace qm::resources
