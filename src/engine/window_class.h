// Window classes of the launcher's top-level windows. On X11 a window's class
// is its WM_CLASS property (instance name, class name); desktop tools and the
// tests find the launcher's windows by it. Qt gives every window of the
// process the same WM_CLASS, so each window that has a class of its own gets
// it here, and keeps it when its native window is made again.
#pragma once

#include <QByteArray>
#include <QString>

class QWidget;

namespace qm::engine {

// Gives the top-level window `window` the class `class_name` (UTF-8 in the
// property), now when its native window exists and again each time one is
// made (window id changes). The instance name stays the program's (the
// RESOURCE_NAME environment variable, else the program file's name). Nothing
// happens on other platforms than X11.
void SetWindowClass(QWidget* window, const QString& class_name);

// The WM_CLASS value for a class name: instance name, NUL, class name, NUL.
QByteArray WindowClassProperty(const QString& class_name);

}  // namespace qm::engine
