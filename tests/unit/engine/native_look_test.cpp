// The native windows' look and language, offscreen: Qt's own texts in
// Chinese, message boxes, the folder chooser and the tray menu drawn in the
// pages' colours; the style sheet names every token it uses.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <map>

#include "engine/native_look.h"

namespace {

QApplication& App() {
  static int argc = 1;
  static char arg0[] = "qm_engine_look_tests";
  static char* argv[] = {arg0, nullptr};
  static QApplication* app = [] {
    auto* a = new QApplication(argc, argv);
    qm::engine::ApplyNativeLook(a);
    qm::engine::ApplyNativeLook(a);  // a second call changes nothing
    return a;
  }();
  return *app;
}

// The colour most pixels of a picture have.
QColor MostCommon(const QImage& image) {
  std::map<QRgb, int> count;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) ++count[image.pixel(x, y) | 0xff000000u];
  QRgb best = 0;
  int most = -1;
  for (const auto& [rgb, n] : count)
    if (n > most) most = n, best = rgb;
  return QColor(best);
}

bool HasCjk(const QString& text) { return text.contains(QRegularExpression(QStringLiteral("[\\x{4e00}-\\x{9fff}]"))); }

TEST(NativeLook, QtTextsAreChinese) {
  App();
  ASSERT_TRUE(qm::engine::NativeTranslationsLoaded());
  QMessageBox box;
  box.setText(QStringLiteral("测试"));
  box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel | QMessageBox::Yes | QMessageBox::No);
  const std::pair<QMessageBox::StandardButton, const char*> want[] = {
      {QMessageBox::Ok, "确定"}, {QMessageBox::Cancel, "取消"}, {QMessageBox::Yes, "是"}, {QMessageBox::No, "否"}};
  for (const auto& [button, text] : want) {
    ASSERT_NE(box.button(button), nullptr);
    EXPECT_EQ(box.button(button)->text().remove(QLatin1Char('&')).remove(QRegularExpression(QStringLiteral("\\(.*\\)"))),
              QString::fromUtf8(text));
  }
  // The folder chooser (Qt's own, as the launcher opens it) speaks Chinese too.
  QFileDialog chooser(nullptr, QStringLiteral("请选择游戏安装位置"));
  chooser.setOption(QFileDialog::DontUseNativeDialog);
  chooser.setFileMode(QFileDialog::Directory);
  chooser.setOption(QFileDialog::ShowDirsOnly);
  chooser.ensurePolished();
  int buttons = 0, chinese = 0;
  for (QPushButton* b : chooser.findChildren<QPushButton*>()) {
    if (b->text().isEmpty()) continue;
    ++buttons;
    if (HasCjk(b->text())) ++chinese;
  }
  EXPECT_GT(buttons, 0);
  EXPECT_EQ(chinese, buttons);
}

TEST(NativeLook, BoxesAndMenusTakeTheTokens) {
  App();
  QString sheet = qm::engine::NativeStyleSheet();
  EXPECT_FALSE(sheet.contains(QLatin1Char('@'))) << sheet.toStdString();
  for (const char* token : {"#1b2130", "#232b3d", "#2e3850", "#e6eaf2", "#2f7cf6"})
    EXPECT_TRUE(sheet.contains(QLatin1String(token))) << token;
  EXPECT_EQ(qApp->styleSheet(), sheet);
  EXPECT_EQ(QApplication::font().family(), QStringLiteral("WenQuanYi Micro Hei"));

  QMessageBox box;
  box.setWindowTitle(QStringLiteral("提示"));
  box.setText(QStringLiteral("VRB游戏平台已经在运行"));
  box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
  box.setDefaultButton(QMessageBox::Ok);
  box.resize(360, 140);
  box.ensurePolished();
  QImage shot = box.grab().toImage();
  // QM_LOOK_SHOTS=<folder> keeps the grabs to look at.
  const QString shots = qEnvironmentVariable("QM_LOOK_SHOTS");
  if (!shots.isEmpty()) shot.save(shots + QStringLiteral("/native-box.png"));
  EXPECT_EQ(MostCommon(shot), QColor(0x1b, 0x21, 0x30));
  QImage ok = box.button(QMessageBox::Ok)->grab().toImage();
  QImage cancel = box.button(QMessageBox::Cancel)->grab().toImage();
  EXPECT_EQ(MostCommon(ok), QColor(0x2f, 0x7c, 0xf6));
  EXPECT_EQ(MostCommon(cancel), QColor(0x23, 0x2b, 0x3d));

  QMenu menu;
  menu.addAction(QStringLiteral("打开主界面"));
  menu.addAction(QStringLiteral("退出"));
  menu.ensurePolished();
  menu.adjustSize();
  EXPECT_EQ(MostCommon(menu.grab().toImage()), QColor(0x23, 0x2b, 0x3d));
  if (!shots.isEmpty()) {
    menu.grab().toImage().save(shots + QStringLiteral("/native-menu.png"));
    QFileDialog chooser(nullptr, QStringLiteral("请选择游戏安装位置"));
    chooser.setOption(QFileDialog::DontUseNativeDialog);
    chooser.setFileMode(QFileDialog::Directory);
    chooser.resize(640, 420);
    chooser.grab().toImage().save(shots + QStringLiteral("/native-chooser.png"));
  }
}

}  // namespace
