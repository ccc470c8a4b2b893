#include "engine/message_box.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/gui_thread.h"

bool MessageBoxesAnswerThemselves() {
  const char* auto_answer = std::getenv("QM_MESSAGE_BOX_AUTO");
  if (auto_answer && *auto_answer && std::strcmp(auto_answer, "0") != 0) return true;
  if (QGuiApplication::instance()) return QGuiApplication::platformName() == QStringLiteral("offscreen");
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && std::strncmp(platform, "offscreen", 9) == 0) return true;
  return !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY");
}

int ShowMessageBoxUtf8(const std::string& text, const std::string& title, unsigned flags) {
  unsigned buttons = flags & 0xF;
  int first_answer = (buttons == 3 || buttons == 4) ? 6 : 1;
  if (MessageBoxesAnswerThemselves() || !qobject_cast<QApplication*>(QCoreApplication::instance())) {
    std::fprintf(stderr, "message box: %s: %s\n", title.c_str(), text.c_str());
    std::fflush(stderr);
    return first_answer;
  }
  int answer = first_answer;
  RunOnGuiThread([&] {
    QMessageBox box;
    box.setWindowTitle(QString::fromStdString(title));
    box.setText(QString::fromStdString(text));
    switch (flags & 0xF0) {
      case 0x10: box.setIcon(QMessageBox::Critical); break;
      case 0x20: box.setIcon(QMessageBox::Question); break;
      case 0x30: box.setIcon(QMessageBox::Warning); break;
      case 0x40: box.setIcon(QMessageBox::Information); break;
      default: box.setIcon(QMessageBox::NoIcon); break;
    }
    QMessageBox::StandardButtons set;
    switch (buttons) {
      case 1: set = QMessageBox::Ok | QMessageBox::Cancel; break;
      case 3: set = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel; break;
      case 4: set = QMessageBox::Yes | QMessageBox::No; break;
      default: set = QMessageBox::Ok; break;
    }
    box.setStandardButtons(set);
    switch (box.exec()) {
      case QMessageBox::Cancel: answer = 2; break;
      case QMessageBox::Yes: answer = 6; break;
      case QMessageBox::No: answer = 7; break;
      case QMessageBox::Ok: answer = 1; break;
      default: answer = (buttons == 0) ? 1 : 2; break;
    }
  });
  return answer;
}
