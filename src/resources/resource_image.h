// Pictures of the resource store, decoded for the window code.
#pragma once

#include <memory>
#include <string>

class QImage;

namespace qm::resources {

// Decodes the UI path's bytes (loose file, archive or compiled-in) into an
// image owned by the caller; null when there are no bytes or they are no
// picture.
std::unique_ptr<QImage> LoadImageFromResource(const std::string& path);

}  // namespace qm::resources
