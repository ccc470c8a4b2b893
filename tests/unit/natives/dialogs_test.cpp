#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "natives/dialogs.h"
#include "natives/exports_dialogs.h"
#include "platform/path.h"

namespace fs = std::filesystem;

namespace {

QApplication& App() {
  static int argc = 1;
  static char name[] = "dialogs_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Runs the event loop until done() or about ten seconds have passed.
bool PumpUntil(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 10000) QApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

QFileDialog* OpenDialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) return d;
  return nullptr;
}

// Answers the next file dialog from a timer: the dialog runs its own event
// loop on the GUI thread, so the answer has to come from inside it.
struct Answerer {
  QTimer timer;
  QString title;
  QStringList filters;
  bool seen = false;
  Answerer(std::function<void(QFileDialog*)> act) {
    QObject::connect(&timer, &QTimer::timeout, [this, act] {
      // Acts again on every tick while the dialog stays open.
      if (QFileDialog* d = OpenDialog()) {
        title = d->windowTitle();
        filters = d->nameFilters();
        seen = true;
        act(d);
      } else if (seen) {
        timer.stop();
      }
    });
    timer.start(20);
  }
};

TEST(Dialogs, FileDialogFromWorkerIsAnsweredOnGuiThread) {
  App();
  unsetenv("QM_DIALOG_ANSWER");
  fs::path dir = fs::temp_directory_path() / ("qm_dlg_" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path game = dir / "game.exe";
  std::ofstream(game) << "x";

  std::atomic<bool> finished{false};
  bool result = false;
  char buf[1024];
  {
    Answerer answer([&](QFileDialog* d) {
      // Typed as a user would: selecting through the folder model races
      // with its loading.
      auto* edit = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      ASSERT_NE(edit, nullptr);
      edit->setText(QString::fromStdString(game.string()));
      // done() rather than accept(): accept() checks the file against the
      // dialog's folder model, which may still be loading, and answers a
      // miss with a message box of its own.
      static_cast<QDialog*>(d)->done(QDialog::Accepted);
    });
    std::thread worker([&] {
      static const char filter[] = "Programs\0*.exe;*.bat\0All\0*.*\0";
      result = qm_browse_for_file(buf, sizeof buf, filter, "Pick");
      finished = true;
    });
    // The GUI thread keeps serving events while the worker waits.
    bool done = PumpUntil([&] { return finished.load(); });
    worker.join();
    ASSERT_TRUE(done);
    EXPECT_TRUE(answer.seen);
    EXPECT_EQ(answer.title, "Pick");
    EXPECT_EQ(answer.filters, (QStringList{"Programs (*.exe *.bat)", "All (*.*)"}));
  }
  EXPECT_TRUE(result);
  EXPECT_EQ(qm::platform::ToSystemPath(buf), game.string());

  // Cancel answers false.
  finished = false;
  {
    Answerer answer([](QFileDialog* d) { d->reject(); });
    std::thread worker([&] {
      result = qm_browse_for_folder(buf, sizeof buf, "Folder");
      finished = true;
    });
    bool done = PumpUntil([&] { return finished.load(); });
    worker.join();
    ASSERT_TRUE(done);
    EXPECT_TRUE(answer.seen);
  }
  EXPECT_FALSE(result);
  fs::remove_all(dir);
}

// Where the folder chooser opens: the folder given, else the nearest one
// above it on its drive, else the drive's own folder ("D:" when no folder
// is known), never the home folder, where the drives lie below a hidden
// folder. Each case through the real dialog.
TEST(Dialogs, FolderChooserOpensOnTheGamesDrive) {
  App();
  unsetenv("QM_DIALOG_ANSWER");
  unsetenv("QM_DIALOG_ANSWER_FILE");
  fs::path drives = fs::temp_directory_path() / ("qm_dlg_drives_" + std::to_string(getpid()));
  fs::remove_all(drives);
  fs::create_directories(drives / "e/Games/Wcx");
  const char* old_root = getenv("QM_DRIVE_ROOT");
  std::string keep = old_root ? old_root : "";
  setenv("QM_DRIVE_ROOT", drives.c_str(), 1);
  struct Case {
    const char* start;
    fs::path opens;
  } cases[] = {
      {"", drives / "d"},                                    // nothing known: drive D, made for the chooser
      {"E:\\Games\\Wcx\\", drives / "e/Games/Wcx"},          // the game's folder
      {"E:\\Games\\missing\\deeper\\", drives / "e/Games"},  // gone: the nearest folder above it
      {"F:\\Harrowin\\", drives / "f"},                      // nothing on its drive yet
  };
  for (const Case& c : cases) {
    char buf[1024] = {};
    std::strncpy(buf, c.start, sizeof buf - 1);
    std::atomic<bool> finished{false};
    QString seen;
    {
      Answerer answer([&](QFileDialog* d) {
        seen = d->directory().absolutePath();
        d->reject();
      });
      std::thread worker([&] {
        qm_browse_for_folder(buf, sizeof buf, "Folder");
        finished = true;
      });
      bool done = PumpUntil([&] { return finished.load(); });
      worker.join();
      ASSERT_TRUE(done) << c.start;
    }
    EXPECT_EQ(seen.toStdString(), c.opens.string()) << c.start;
  }
  if (old_root)
    setenv("QM_DRIVE_ROOT", keep.c_str(), 1);
  else
    unsetenv("QM_DRIVE_ROOT");
  fs::remove_all(drives);
}

TEST(Dialogs, AnswerSeamAndInvalidArguments) {
  App();
  char buf[64];
  setenv("QM_DIALOG_ANSWER", "/tmp/chosen", 1);
  EXPECT_TRUE(qm_browse_for_folder(buf, sizeof buf, "t"));
  EXPECT_EQ(std::string(buf).find("chosen") != std::string::npos, true);
  char tiny[4];
  EXPECT_FALSE(qm_browse_for_file(tiny, sizeof tiny, nullptr, "t"));  // does not fit
  setenv("QM_DIALOG_ANSWER", "", 1);
  EXPECT_FALSE(qm_browse_for_file(buf, sizeof buf, nullptr, "t"));
  unsetenv("QM_DIALOG_ANSWER");
  EXPECT_FALSE(qm_browse_for_file(nullptr, 10, nullptr, "t"));
}

// The answer file is read at every dialog: one run answers each dialog
// differently; a missing file is a cancel and wins over the fixed answer.
TEST(Dialogs, AnswerFileIsReadAtEveryDialog) {
  App();
  fs::path file = fs::temp_directory_path() / ("qm-dialog-answer-" + std::to_string(getpid()));
  setenv("QM_DIALOG_ANSWER", "/tmp/fixed", 1);
  setenv("QM_DIALOG_ANSWER_FILE", file.c_str(), 1);
  char buf[64];
  EXPECT_FALSE(qm_browse_for_folder(buf, sizeof buf, "t"));
  struct Case {
    const char* text;
    const char* want;
  };
  for (const Case& c : {Case{"/tmp/first\n", "\\tmp\\first"}, Case{"/tmp/second\r\nignored\n", "\\tmp\\second"}}) {
    { std::ofstream(file, std::ios::binary) << c.text; }
    ASSERT_TRUE(qm_browse_for_folder(buf, sizeof buf, "t")) << c.text;
    EXPECT_STREQ(buf, c.want);
  }
  { std::ofstream(file, std::ios::binary) << ""; }
  EXPECT_FALSE(qm_browse_for_folder(buf, sizeof buf, "t"));
  // A FIFO in its place is no answer file: a cancel at once, nothing waits.
  fs::remove(file);
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(qm_browse_for_folder(buf, sizeof buf, "t"));
  fs::remove(file);
  unsetenv("QM_DIALOG_ANSWER_FILE");
  unsetenv("QM_DIALOG_ANSWER");
}

uint32_t Le32(const std::vector<unsigned char>& b, size_t o) {
  return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 3]) << 24;
}
uint16_t Le16(const std::vector<unsigned char>& b, size_t o) { return uint16_t(b[o] | b[o + 1] << 8); }

TEST(Icons, ExecutableIconSavedInIconLayout) {
  App();
  std::string self = fs::read_symlink("/proc/self/exe");
  fs::path base = fs::temp_directory_path() / ("qm_icon_" + std::to_string(getpid()));
  ASSERT_TRUE(qm_extract_icon(self.c_str(), base.c_str()));
  std::ifstream in(base.string() + ".bmp", std::ios::binary);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const uint32_t colour = 32 * 32 * 4, mask = 4 * 32;
  ASSERT_EQ(b.size(), 22 + 40 + colour + mask);
  EXPECT_EQ(Le16(b, 0), 0);
  EXPECT_EQ(Le16(b, 2), 1);
  EXPECT_EQ(Le16(b, 4), 1);
  EXPECT_EQ(b[6], 32);
  EXPECT_EQ(b[7], 32);
  EXPECT_EQ(b[8], 0);
  EXPECT_EQ(Le16(b, 10), 0);
  EXPECT_EQ(Le16(b, 12), 32);
  EXPECT_EQ(Le32(b, 14), 40 + colour + mask);
  EXPECT_EQ(Le32(b, 18), 22u);
  EXPECT_EQ(Le32(b, 22), 40u);
  EXPECT_EQ(Le32(b, 26), 32u);
  EXPECT_EQ(Le32(b, 30), 64u);  // height doubled
  EXPECT_EQ(Le16(b, 36), 32);
  EXPECT_EQ(Le32(b, 38), 0u);
  EXPECT_EQ(Le32(b, 42), colour + mask);
  fs::remove(base.string() + ".bmp");

  // Not an executable, missing, or missing arguments: false, nothing written.
  fs::path text = base.string() + ".txt";
  std::ofstream(text) << "plain";
  EXPECT_FALSE(qm_extract_icon(text.c_str(), base.c_str()));
  EXPECT_FALSE(qm_extract_icon("/nonexistent.exe", base.c_str()));
  EXPECT_FALSE(qm_extract_icon(nullptr, base.c_str()));
  EXPECT_FALSE(fs::exists(base.string() + ".bmp"));
  fs::remove(text);
}

TEST(Icons, FilterConversion) {
  static const char filter[] = "Game (*.exe)\0*.exe\0\0";
  EXPECT_EQ(qm::natives::ConvertFilter(filter), "Game (*.exe) (*.exe)");
  EXPECT_EQ(qm::natives::ConvertFilter(nullptr), "");
  static const char odd[] = "Name only\0";
  EXPECT_EQ(qm::natives::ConvertFilter(odd), "");
}

}  // namespace
