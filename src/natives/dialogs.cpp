#include "natives/dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QIcon>
#include <QMimeDatabase>
#include <QStyle>
#include <QWidget>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/gui_thread.h"
#include "engine/native_look.h"
#include "natives/binary_type.h"
#include "natives/desktop_entry.h"
#include "natives/exports_dialogs.h"
#include "natives/exports_files.h"
#include "platform/codepage.h"
#include "platform/path.h"
#include "platform/regular_file.h"
#include "runtime/export_guard.h"
#include "runtime/hooks.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace qm::natives {
namespace {

constexpr size_t kMaxPath = 260;

QString FromGbk(const char* text) { return text ? QString::fromStdString(platform::cp::GbkToUtf8(text)) : QString(); }

QWidget* DialogOwner() {
  QWidget* w = QApplication::activeWindow();
  return w;
}

void Put16(std::string& out, uint16_t v) {
  out.push_back(char(v & 0xff));
  out.push_back(char(v >> 8));
}
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i) & 0xff));
}

// Answers from QM_DIALOG_ANSWER when set: the path a dialog would return, or
// an empty text for a cancelled dialog. Used by tests of whole pages.
// QM_DIALOG_ANSWER_FILE names a file read at every dialog instead, so a test
// can answer each dialog of one run differently: its first line is the
// answer; a missing or empty file is a cancel.
bool TestAnswer(std::string& answer) {
  if (const char* file = getenv("QM_DIALOG_ANSWER_FILE"); file && *file) {
    // Read like every other file the launcher takes in: a regular file only
    // (a FIFO there would hold the GUI thread).
    answer.clear();
    if (FILE* in = platform::FopenRegularFile(file, "rb")) {
      char line[4096];
      if (std::fgets(line, sizeof line, in)) answer = line;
      std::fclose(in);
    }
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    return true;
  }
  const char* env = getenv("QM_DIALOG_ANSWER");
  if (!env) return false;
  answer = env;
  return true;
}

}  // namespace

QString ConvertFilter(const char* filter) {
  if (!filter || !*filter) return QString();
  QStringList filters;
  const char* p = filter;
  while (*p) {
    QString name = FromGbk(p);
    p += strlen(p) + 1;
    if (!*p) break;
    QString patterns = FromGbk(p);
    p += strlen(p) + 1;
    patterns.replace(';', ' ');
    filters << QStringLiteral("%1 (%2)").arg(name, patterns.simplified());
  }
  return filters.join(QStringLiteral(";;"));
}

bool SaveIconFile(const QImage& source, int bit_count, const std::string& system_path) {
  if (system_path.empty() || source.isNull() || bit_count != 32) return false;
  QImage image = source.convertToFormat(QImage::Format_ARGB32);
  const uint32_t w = uint32_t(image.width()), h = uint32_t(image.height());
  if (w == 0 || h == 0) return false;
  const uint32_t colour_size = w * 4 * h;
  const uint32_t mask_stride = ((w + 31) / 32) * 4;
  const uint32_t mask_size = mask_stride * h;

  std::string out;
  Put16(out, 0);  // reserved
  Put16(out, 1);  // icon
  Put16(out, 1);  // one image
  out.push_back(char(w & 0xff));
  out.push_back(char(h & 0xff));
  out.push_back(0);  // colour count (only for 4-bit images)
  out.push_back(0);
  Put16(out, 0);  // planes
  Put16(out, uint16_t(bit_count));
  Put32(out, 40 + colour_size + mask_size);
  Put32(out, 22);
  // Bitmap header of the colour bitmap, height doubled for the mask.
  Put32(out, 40);
  Put32(out, w);
  Put32(out, h * 2);
  Put16(out, 1);
  Put16(out, uint16_t(bit_count));
  Put32(out, 0);  // no compression
  Put32(out, colour_size + mask_size);
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, 0);
  std::string mask(mask_size, '\0');
  for (uint32_t row = 0; row < h; ++row) {
    uint32_t y = h - 1 - row;  // bottom-up
    const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(int(y)));
    for (uint32_t x = 0; x < w; ++x) {
      QRgb px = line[x];
      out.push_back(char(qBlue(px)));
      out.push_back(char(qGreen(px)));
      out.push_back(char(qRed(px)));
      out.push_back(char(qAlpha(px)));
      if (qAlpha(px) < 128) mask[row * mask_stride + x / 8] |= char(0x80 >> (x % 8));
    }
  }
  out += mask;

  std::remove(system_path.c_str());
  FILE* f = fopen(system_path.c_str(), "wbe");
  if (!f) return false;
  bool ok = fwrite(out.data(), 1, out.size(), f) == out.size();
  ok = (fclose(f) == 0) && ok;
  if (!ok) std::remove(system_path.c_str());
  return ok;
}

std::optional<std::string> BrowseForFile(const QString& filters, const std::string& title) {
  std::string chosen;
  if (!TestAnswer(chosen)) {
    QString qtitle = FromGbk(title.c_str());
    QString result;
    engine::RunOnGuiThread([&] {
      QFileDialog* dialog = engine::MakeFileDialog(DialogOwner(), qtitle, QString());
      dialog->setFileMode(QFileDialog::ExistingFile);
      if (!filters.isEmpty()) dialog->setNameFilters(filters.split(QStringLiteral(";;")));
      if (dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
        result = dialog->selectedFiles().first();
      delete dialog;
    });
    chosen = result.toStdString();
  }
  if (chosen.empty()) return std::nullopt;
  return platform::FromSystemPath(chosen);
}

std::string ChooserFolder(const std::string& start) {
  auto is_folder = [](const std::string& p) {
    struct stat st {};
    return !p.empty() && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  // The drive of the folder given ("X:..."), else the games' usual drive.
  char drive = 'D';
  const bool on_drive = start.size() >= 2 && start[1] == ':' && std::isalpha(static_cast<unsigned char>(start[0]));
  if (on_drive) drive = static_cast<char>(std::toupper(static_cast<unsigned char>(start[0])));
  std::string root = platform::ToSystemPath(std::string(1, drive) + ":\\", true);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (!start.empty()) {
    // The folder itself, or the nearest folder above it that is there.
    std::string p = platform::ToSystemPath(start, true);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    for (int depth = 0; depth < 64 && !p.empty(); ++depth) {
      // Never above the drive's own folder.
      if (on_drive && p != root && p.rfind(root + "/", 0) != 0) break;
      if (is_folder(p)) return p;
      size_t slash = p.rfind('/');
      if (slash == std::string::npos || slash == 0) break;
      p.resize(slash);
    }
  }
  // The drive's own folder, made when the drive has none yet: the home
  // folder, where a chooser opens by itself, hides the drives below a
  // hidden folder.
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  return is_folder(root) ? root : std::string();
}

std::optional<std::string> BrowseForFolder(const std::string& start, const std::string& title) {
  std::string chosen;
  if (!TestAnswer(chosen)) {
    QString qtitle = FromGbk(title.c_str());
    std::string folder = ChooserFolder(start);
    QString qstart = folder.empty() ? QString() : QString::fromStdString(folder);
    QString result;
    engine::RunOnGuiThread([&] {
      QFileDialog* dialog = engine::MakeFileDialog(DialogOwner(), qtitle, qstart);
      dialog->setFileMode(QFileDialog::Directory);
      dialog->setOption(QFileDialog::ShowDirsOnly);
      if (dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
        result = dialog->selectedFiles().first();
      delete dialog;
    });
    chosen = result.toStdString();
  }
  if (chosen.empty()) return std::nullopt;
  std::string gbk = platform::FromSystemPath(chosen);
  // The folder text is bounded by the system's path limit.
  if (gbk.size() + 1 > kMaxPath) return std::nullopt;
  return gbk;
}

bool ExtractIcon(const std::string& exe_file, const std::string& png_file) {
  std::string given_sys = platform::ToSystemPath(exe_file);
  if (access(given_sys.c_str(), F_OK) != 0) return false;
  std::string resolved = exe_file;
  {
    std::string target;
    if (LinkTarget(exe_file, target)) resolved = target;
  }
  std::string resolved_sys = platform::ToSystemPath(resolved);
  int32_t kind = 0;
  if (!ClassifyBinary(resolved_sys, kind)) return false;

  QImage image;
  engine::RunOnGuiThread([&] {
    // The generic icon of the file's type from the icon theme, else the
    // style's file icon; large icons are 32 x 32.
    QMimeDatabase mimes;
    QMimeType type = mimes.mimeTypeForFile(QString::fromStdString(resolved_sys), QMimeDatabase::MatchExtension);
    QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    if (icon.isNull()) icon = QIcon::fromTheme(QStringLiteral("application-x-executable"));
    if (icon.isNull() && qApp && qobject_cast<QApplication*>(qApp))
      icon = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    if (!icon.isNull()) image = icon.pixmap(32, 32).toImage().scaled(32, 32);
  });
  if (image.isNull()) return false;
  runtime::SetCrashMemo(0, exe_file.c_str());
  runtime::SetCrashMemo(1, resolved.c_str());
  std::string base = platform::ToSystemPath(png_file);
  if (SaveIconFile(image, 32, base + ".bmp")) return true;
  std::remove((base + ".bmp").c_str());
  image.save(QString::fromStdString(base + ".png"), "PNG");
  return false;  // the caller then looks for the PNG file
}

}  // namespace qm::natives
