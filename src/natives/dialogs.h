// The file and folder choosers and the icon pictures of the scripts, over Qt.
#pragma once

#include <QImage>
#include <QString>
#include <optional>
#include <string>

namespace qm::natives {

// Turns a list of (display name, patterns) pairs, each NUL-terminated and the
// list ending with an extra NUL, into a Qt name filter list.
QString ConvertFilter(const char* filter);

// Writes a 32-bit icon file (directory entry, bitmap header with doubled
// height, bottom-up colour rows, 1-bit mask) of a square ARGB image.
bool SaveIconFile(const QImage& image, int bit_count, const std::string& system_path);

// The file chooser (existing files; `filters` as ConvertFilter gives them,
// `title` GBK) on the GUI thread: the chosen file as a GBK path, none when
// cancelled. A test's answer (QM_DIALOG_ANSWER, QM_DIALOG_ANSWER_FILE)
// stands in for the dialog.
std::optional<std::string> BrowseForFile(const QString& filters, const std::string& title);
// The folder chooser, opening at the GBK folder `start` when given: the
// chosen folder as a GBK path, none when cancelled or longer than the
// system's path limit.
std::optional<std::string> BrowseForFolder(const std::string& start, const std::string& title);
// Where the folder chooser opens for the GBK folder `start` (a system
// path): that folder, else the nearest folder above it that is there, else
// the folder of its drive ("D:" when no folder is given), made when
// missing; empty when even that cannot be had.
std::string ChooserFolder(const std::string& start);
// Writes the 32 x 32 icon of a program's file type as an icon file
// "<png_file>.bmp" (GBK paths); when that fails, a PNG picture
// "<png_file>.png" and false. False when the program is not there or not a
// program.
bool ExtractIcon(const std::string& exe_file, const std::string& png_file);

}  // namespace qm::natives
