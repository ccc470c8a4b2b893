/*
 * Sets the X11 WM_CLASS of chosen top-level windows through the XCB connection Qt already holds.
 * SetWindowClass stores the name in a dynamic property and installs one shared event filter per
 * window. ApplyWindowClass writes the property from that name, at once when the native window
 * exists and again from the filter on each window id change.
 */
#include "engine/window_class.h"

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>
#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>

namespace qm::engine {

namespace {

constexpr char kClassProperty[] = "qm_window_class";

void ApplyWindowClass(QWidget* window) {
  // A window with no native id yet is skipped; the filter applies the class once one is made.
  if (!window || !window->isWindow() || window->internalWinId() == 0) return;
  const QString class_name = window->property(kClassProperty).toString();
  if (class_name.isEmpty()) return;
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!app || QGuiApplication::platformName() != QStringLiteral("xcb")) return;
  auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return;
  const QByteArray value = WindowClassProperty(class_name);
  xcb_connection_t* connection = x11->connection();
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window->internalWinId()),
                      XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, static_cast<uint32_t>(value.size()), value.constData());
  // Flushed so the property reaches the X server now, not with some later request.
  xcb_flush(connection);
}

// Puts the class back whenever a window's native window is made again.
class WindowClassKeeper : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::WinIdChange) ApplyWindowClass(qobject_cast<QWidget*>(watched));
    return false;
  }
};

WindowClassKeeper* Keeper() {
  static QPointer<WindowClassKeeper> keeper;
  // The QPointer notices when the keeper is deleted along with the application, and a new one is
  // made for the next application.
  if (!keeper) keeper = new WindowClassKeeper(QCoreApplication::instance());
  return keeper;
}

}  // namespace

QByteArray WindowClassProperty(const QString& class_name) {
  QByteArray instance = qgetenv("RESOURCE_NAME");
  if (instance.isEmpty()) {
    const QStringList args = QCoreApplication::arguments();
    if (!args.isEmpty()) instance = QFileInfo(args.first()).fileName().toLocal8Bit();
  }
  // With RESOURCE_NAME unset, first argument "/opt/x/run" and class "Main", the value is
  // "run\0Main\0", both NULs counted in its size.
  QByteArray value = instance;
  value.append('\0');
  value.append(class_name.toUtf8());
  value.append('\0');
  return value;
}

void SetWindowClass(QWidget* window, const QString& class_name) {
  if (!window) return;
  // An unset property means no filter is installed yet; renaming a window later keeps its one
  // filter, which reads the new name.
  const bool first = !window->property(kClassProperty).isValid();
  window->setProperty(kClassProperty, class_name);
  if (first && QCoreApplication::instance()) window->installEventFilter(Keeper());
  ApplyWindowClass(window);
}

}  // namespace qm::engine
