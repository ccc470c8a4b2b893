// Helpers behind the dialog and icon exports, visible for tests.
#pragma once

#include <QImage>
#include <QString>
#include <string>

namespace qm::natives {

// Turns a list of (display name, patterns) pairs, each NUL-terminated and the
// list ending with an extra NUL, into a Qt name filter list.
QString ConvertFilter(const char* filter);

// Writes a 32-bit icon file (directory entry, bitmap header with doubled
// height, bottom-up colour rows, 1-bit mask) of a square ARGB image.
bool SaveIconFile(const QImage& image, int bit_count, const std::string& system_path);

}  // namespace qm::natives
