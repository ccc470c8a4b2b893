/*
 * Builds the layered main window that takes the plain frame's place: a top window drawn from a
 * picture, a green-keyed companion tool window owned by it, and the browser's host inside the
 * companion at the browser offset. CreateLayeredMainWindow makes the three, hands them to
 * AdoptMainWindows, and only then calls the browser-creation callback with the host. The picture
 * and its size are file-scope globals read and replaced on the GUI thread. The browser offset is
 * atomic because ChangePictureLater stores it before posting its work to the GUI thread. Later
 * picture changes and resizes from the exports move the companion and host along with the main
 * window.
 */
#include "windows/layered_main.h"

#include <unistd.h>
#include <QApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QMimeDatabase>
#include <QMoveEvent>
#include <QPointer>
#include <QShowEvent>
#include <QStyle>
#include <algorithm>
#include <atomic>
#include <memory>

#include "browser/browser_client.h"
#include "engine/gui_thread.h"
#include "engine/window_class.h"
#include "platform/codepage.h"
#include "platform/path.h"
#include "runtime/export_guard.h"
#include "runtime/log.h"
#include "windows/animation.h"
#include "windows/exports_window.h"
#include "windows/layered_picture.h"
#include "windows/overlays.h"

namespace qm::windows {

namespace {

constexpr char kMainClass[] = "Quill Marsh";
constexpr char kMainTitle[] = "雾川行（VRB游戏平台）";
constexpr char kInvisibleClass[] = "InvisibleWindow";
constexpr char kHostClass[] = "CefWindow";

// GUI-thread state: the picture is only read and replaced there (the
// exports hand their work to the GUI thread), so it needs no lock.
std::unique_ptr<QImage> g_background_picture;
int g_picture_width = 0;
int g_picture_height = 0;
int g_default_width = 1024;
int g_default_height = 620;
// Where the browser's host sits inside the companion; moveEvent adds it to the main window's
// position to place the overlays.
std::atomic<int> g_cef_offset_x{130};
std::atomic<int> g_cef_offset_y{1};

BrowserCreationCallback g_callback = nullptr;

class LayeredMainWindow : public LayeredPictureWindow {
 public:
  LayeredMainWindow()
      : LayeredPictureWindow(QString::fromUtf8(kMainClass), nullptr, Qt::Window | Qt::WindowMinimizeButtonHint) {
    setWindowTitle(QString::fromUtf8(kMainTitle));
  }

 protected:
  // The companion follows to the same top-left corner, and the overlays go to that corner plus the
  // offset: with the main window at (200, 100) and the default offset, they land at (330, 101).
  void moveEvent(QMoveEvent* event) override {
    QWidget::moveEvent(event);
    if (QWidget* companion = InvisibleWindow()) companion->move(event->pos());
    MoveOverlays(event->pos().x() + g_cef_offset_x.load(), event->pos().y() + g_cef_offset_y.load());
  }

  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    ShowOverlays();
    // Raised in this order (main, companion, overlays) so that each owned window ends up above the
    // one it belongs to.
    raise();
    if (QWidget* companion = InvisibleWindow()) companion->raise();
    RaiseOverlays();
  }

  void closeEvent(QCloseEvent* event) override {
    // Closing this window ends the program (its loop), without the quit.
    QWidget::closeEvent(event);
    // OnMainWindowDestroyed only removes the tray icon and ends the loop; the quit marker, gather
    // and worker stop of QuitApplication do not run.
    OnMainWindowDestroyed();
  }
};

// Lets the picture through everywhere but where the browser's host sits (the
// colour key of the system the launcher comes from: the companion's own
// background is the key colour).
class CompanionShape : public QObject {
 public:
  CompanionShape(QWidget* companion, QWidget* host) : QObject(companion), companion_(companion), host_(host) {
    host->installEventFilter(this);
    Update();
  }
  // Returns false so the host still handles its own move and resize.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize) Update();
    return false;
  }

 private:
  void Update() {
    // The host is the companion's child, so its geometry is already in the companion's
    // coordinates; only that rectangle of the companion shows, and the main picture is seen
    // everywhere else.
    if (companion_ && host_) companion_->setMask(QRegion(host_->geometry()));
  }
  QPointer<QWidget> companion_;
  QPointer<QWidget> host_;
};

// The browser's host: its creation creates the browser.
class CefHostWindow : public QWidget {
 public:
  explicit CefHostWindow(QWidget* parent) : QWidget(parent) { setObjectName(QString::fromUtf8(kHostClass)); }
};

// WM_USER+1: the picture change, on the GUI thread.
void ChangePicture(const std::string& path) {
  // Only the layered window has a picture to change.
  QWidget* main = MainWindow();
  // With the plain frame as main window the cast gives null and nothing changes.
  if (!dynamic_cast<LayeredMainWindow*>(main)) return;
  std::unique_ptr<QImage> picture = LoadFrame(path);
  if (!picture) {
    runtime::LogPrintf("%s not found.", path.c_str());
    return;
  }
  // The old picture, sizes and geometry are replaced only after a successful load.
  g_background_picture = std::move(picture);
  g_picture_width = g_background_picture->width();
  g_picture_height = g_background_picture->height();
  QRect old = main->geometry();
  DrawLayeredImage(main, g_background_picture.get(), g_picture_width, g_picture_height);
  // The bottom-right corner stays where it was.
  QRect moved(old.x() + old.width() - g_picture_width, old.y() + old.height() - g_picture_height, g_picture_width,
              g_picture_height);
  // Worked example: a 1000x600 window at (100, 100) whose new picture is 800x500 moves to (300,
  // 200), keeping its bottom-right corner at (1100, 700).
  main->setGeometry(moved);
  main->update();
  if (QWidget* companion = InvisibleWindow()) companion->setGeometry(moved);
  if (QWidget* host = BrowserParentWindow()) {
    // The host returns to the current offset at the default size, not the picture's size.
    host->setGeometry(g_cef_offset_x.load(), g_cef_offset_y.load(), g_default_width, g_default_height);
    host->update();
  }
}

void OnApplicationState(Qt::ApplicationState state) {
  // With the plain frame InvisibleWindow is null, so only the layered form reacts here.
  if (MainWindow() == nullptr || InvisibleWindow() == nullptr) return;  // the frame handles its own
  if (state == Qt::ApplicationActive) {
    SendActivateEvent();
    if (QWidget* host = BrowserParentWindow()) host->activateWindow();
    ContinueOverlayAnimation();
  } else {
    PauseOverlayAnimation();
    SendDeactivateEvent();
  }
}

}  // namespace

int PictureWidth() {
  // A zero width means no picture has been loaded; the default is stored in its place, so later
  // calls return it directly.
  if (g_picture_width == 0) g_picture_width = g_default_width;
  return g_picture_width;
}

int PictureHeight() {
  if (g_picture_height == 0) g_picture_height = g_default_height;
  return g_picture_height;
}

QSize LayeredFullSize() {
  // An empty QSize() is invalid; it is returned while there is no picture or no companion.
  if (!g_background_picture || !InvisibleWindow()) return {};
  return {PictureWidth(), PictureHeight()};
}

QPoint CefOffset() { return {g_cef_offset_x.load(), g_cef_offset_y.load()}; }

int CreateLayeredMainWindow(BrowserCreationCallback callback, int width, int height) {
  g_callback = callback;
  g_default_width = width;
  g_default_height = height;
  // A failed load leaves the picture null and both sizes zero, so the window takes the width and
  // height passed in, and DrawLayeredImage receives null.
  g_background_picture = LoadFrame("ui/animation/bg0.png");
  if (g_background_picture) {
    g_picture_width = g_background_picture->width();
    g_picture_height = g_background_picture->height();
  }
  // The main window: its creation draws the picture and adds the tray icon.
  auto* main = new LayeredMainWindow;
  main->setGeometry(QRect(CentredOnScreen(PictureWidth(), PictureHeight()), QSize(PictureWidth(), PictureHeight())));
  DrawLayeredImage(main, g_background_picture.get(), PictureWidth(), PictureHeight());
  // The tray icon is attached to the main window before the companion and host exist.
  AddMainTrayIcon(main);

  // The companion over it, owned by it, and the browser's host inside.
  auto* companion = new QWidget(main, Qt::Tool | Qt::FramelessWindowHint);
  companion->setObjectName(QString::fromUtf8(kInvisibleClass));
  companion->setWindowTitle(QString::fromUtf8(kInvisibleClass));
  companion->setAutoFillBackground(true);
  QPalette palette = companion->palette();
  // Pure green is the key colour; CompanionShape masks it away everywhere except over the host.
  palette.setColor(QPalette::Window, QColor(0x00, 0xff, 0x00));
  companion->setPalette(palette);
  companion->setGeometry(main->geometry());
  engine::SetWindowClass(companion, QString::fromUtf8(kInvisibleClass));

  auto* host = new CefHostWindow(companion);
  host->setGeometry(g_cef_offset_x.load(), g_cef_offset_y.load(), width, height);
  // Parented to the companion, so it goes when the companion goes; its constructor sets the mask
  // at once.
  new CompanionShape(companion, host);

  // Adopted before the callback so that MainWindow, BrowserParentWindow and InvisibleWindow
  // already return the new windows while the browser is created.
  AdoptMainWindows(main, host, companion);
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    QObject::connect(app, &QGuiApplication::applicationStateChanged, main, OnApplicationState);
  if (g_callback) g_callback(host);
  return 0;
}

void DrawBackgroundAt(int width, int height) {
  QWidget* main = MainWindow();
  if (!main) return;
  DrawLayeredImage(main, g_background_picture.get(), width, height);
}

void ResetLayeredForTesting() {
  g_background_picture.reset();
  g_picture_width = 0;
  g_picture_height = 0;
  g_cef_offset_x.store(130);
  g_cef_offset_y.store(1);
}

void SetWindowPicture(const std::string& ui_path, int32_t width, int32_t height, int32_t cef_x, int32_t cef_y,
                      int32_t cef_width, int32_t cef_height) {
  // The picture is loaded before the hand-off; a failed load still resizes the window and draws
  // with a null picture.
  std::unique_ptr<QImage> picture = LoadFrame(ui_path);
  engine::RunOnGuiThread([&] {
    QWidget* main = MainWindow();
    if (!main) return;
    const QSize size = ScreenBoundSize(width, height);
    main->resize(size);
    DrawLayeredImage(main, picture.get(), size.width(), size.height());
    // With the frame the host is the main window itself, so only the main window resizes. The host
    // position is clamped to the widget range so that any script value fits.
    if (QWidget* host = BrowserParentWindow(); host && host != main)
      host->setGeometry(QRect(QPoint(std::clamp(cef_x, -QWIDGETSIZE_MAX, QWIDGETSIZE_MAX),
                                     std::clamp(cef_y, -QWIDGETSIZE_MAX, QWIDGETSIZE_MAX)),
                              ScreenBoundSize(cef_width, cef_height)));
  });
}

void ChangePictureLater(const std::string& utf8_path, int32_t offset_x, int32_t offset_y) {
  // The offsets are stored at once, so any move event that comes before the queued change already
  // uses them.
  std::string path = platform::cp::Utf8ToGbk(utf8_path);
  g_cef_offset_x.store(offset_x);
  g_cef_offset_y.store(offset_y);
  // Handed to the GUI thread without waiting.
  QCoreApplication* app = QCoreApplication::instance();
  // Without an application instance the offsets stay stored, but the picture never changes.
  if (!app) return;
  QMetaObject::invokeMethod(
      app, [path] { ChangePicture(path); }, Qt::QueuedConnection);
}

bool SetIconFromProgram(const std::string& exe_path) {
  std::string system_path = platform::ToSystemPath(exe_path);
  // A missing file returns false without going to the GUI thread.
  if (access(system_path.c_str(), F_OK) != 0) return false;
  bool set = false;
  engine::RunOnGuiThread([&] {
    // The file's icon: its type's icon from the icon theme, else the
    // style's file icon.
    QMimeDatabase mimes;
    QMimeType type = mimes.mimeTypeForFile(QString::fromStdString(system_path), QMimeDatabase::MatchExtension);
    QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    if (icon.isNull()) icon = QIcon::fromTheme(QStringLiteral("application-x-executable"));
    if (icon.isNull() && qobject_cast<QApplication*>(QCoreApplication::instance()))
      icon = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    // Returns false only when no theme or style icon is found; with an icon but no main window the
    // result is still true.
    if (icon.isNull()) return;
    if (QWidget* main = MainWindow()) main->setWindowIcon(icon);
    set = true;
  });
  return set;
}

}  // namespace qm::windows

// Exports.
