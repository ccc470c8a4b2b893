#include "resources/resource_image.h"

#include <QImage>

#include "resources/resource_store.h"

namespace qm::resources {

std::unique_ptr<QImage> LoadImageFromResource(const std::string& path) {
  const uint8_t* data = nullptr;
  int32_t size = 0;
  std::vector<uint8_t> buffer;
  if (LoadResource(path, &data, &size, buffer) == 0) {
    data = buffer.data();
    size = static_cast<int32_t>(buffer.size());
  }
  if (!data || size <= 0) return nullptr;
  auto image = std::make_unique<QImage>();
  if (!image->loadFromData(data, size) || image->isNull()) return nullptr;
  return image;
}

}  // namespace qm::resources
