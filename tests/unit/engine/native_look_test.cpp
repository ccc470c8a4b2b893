// The native windows' look and language: Qt's own texts in Chinese, message
// boxes, the folder chooser and the tray menu drawn in the pages' colours;
// the style sheet names every token it uses. On an Xvfb server of the
// test's own (no window manager) where Debian's xvfb is installed, offscreen
// otherwise (or with QM_WINDOWS_OFFSCREEN set).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractProxyModel>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QWindow>
#include <algorithm>
#include <map>
#include <memory>

#include "engine/message_box.h"
#include "engine/native_look.h"
#include "unit/common/xvfb_server.h"

namespace {

QApplication& App() {
  static int argc = 1;
  static char arg0[] = "qm_engine_look_tests";
  static char* argv[] = {arg0, nullptr};
  static QApplication* app = [] {
    std::string display = std::getenv("QM_WINDOWS_OFFSCREEN") ? "" : qm::testing::StartOwnXvfb();
    if (display.empty()) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::fprintf(stderr, "native windows under test on %s\n",
                 display.empty() ? "offscreen" : ("Xvfb " + display).c_str());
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
    EXPECT_EQ(
        box.button(button)->text().remove(QLatin1Char('&')).remove(QRegularExpression(QStringLiteral("\\(.*\\)"))),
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
  // The default button: the accent shaded to carry white text at 4.5:1.
  EXPECT_EQ(MostCommon(ok), QColor(0x25, 0x66, 0xcc));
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

// A box asked for while the launcher's window is up: the window is dimmed
// below it until it is answered; the box has room around its text and no
// icons on its buttons.
TEST(NativeLook, BoxDimsTheWindowAndKeepsItsTextOffTheEdges) {
  App();
  QWidget page;
  page.resize(400, 300);
  page.show();
  struct Seen {
    bool box = false, icons = false, dimmed = false, fits = false;
    int margin = 0;
  } seen;
  QTimer::singleShot(0, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (!box || !box->isVisible()) continue;
      seen.box = true;
      for (QAbstractButton* b : box->buttons()) seen.icons = seen.icons || !b->icon().isNull();
      QMargins m = box->layout()->contentsMargins();
      seen.margin = std::min({m.left(), m.top(), m.right(), m.bottom()});
      // The whole text shows: wrapped, or on one line as wide as it needs,
      // and the label ends inside the box's margin.
      if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        seen.fits = (label->wordWrap() ? label->height() >= label->heightForWidth(label->width())
                                       : label->width() >= label->sizeHint().width()) &&
                    label->geometry().right() <= box->width() - 16;
      }
    }
    auto* dim = page.findChild<QWidget*>(QStringLiteral("qm_box_dim"));
    seen.dimmed = dim && dim->isVisible() && dim->geometry() == page.rect() &&
                  dim->palette().color(QPalette::Window).alpha() > 150;
  });
  // On a display nobody answers the box: it answers itself, as offscreen.
  setenv("QM_MESSAGE_BOX_AUTO", "1", 1);
  int answer = qm::engine::ShowQueuedMessageBoxUtf8("雾川行（VRB游戏平台）正在运行，请先退出后继续运行雾川行/松烟旧梦",
                                                    "提示", 0);
  unsetenv("QM_MESSAGE_BOX_AUTO");
  EXPECT_EQ(answer, 1);
  EXPECT_TRUE(seen.box);
  EXPECT_FALSE(seen.icons);
  EXPECT_GE(seen.margin, 16);
  EXPECT_TRUE(seen.fits) << "the box's text is cut off";
  EXPECT_TRUE(seen.dimmed);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(page.findChild<QWidget*>(QStringLiteral("qm_box_dim")), nullptr);
}

// Lets the loop run until `done` holds, for at most two seconds.
template <typename F>
bool SpinUntil(F done) {
  for (int i = 0; i < 200 && !done(); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents();
  }
  return done();
}

// The box draws its own title bar, the same with a window manager and
// without one (the test's Xvfb has none): its title in a strip of the
// raised panel colour across its top, a close button at the right that
// closes it as Escape does (OK/Cancel: Cancel), and dragging the strip
// moves the box.
TEST(NativeLook, BoxDrawsItsOwnTitleBarWithoutAWindowManager) {
  App();
  unsetenv("QM_MESSAGE_BOX_AUTO");
  const bool on_x = QGuiApplication::platformName() == QStringLiteral("xcb");
  struct Seen {
    bool box = false, frameless = false, title_in_strip = false, close_in_strip = false, moved = false;
    QString title;
    QColor strip, body;
    int bright = 0;
  };
  auto look = [](Seen& seen, QMessageBox* box) {
    seen.box = true;
    seen.frameless = box->windowFlags().testFlag(Qt::FramelessWindowHint);
    auto* strip = box->findChild<QWidget*>(QStringLiteral("qm_box_title"));
    auto* title = box->findChild<QLabel*>(QStringLiteral("qm_box_title_text"));
    auto* close = box->findChild<QToolButton*>(QStringLiteral("qm_box_close"));
    if (!strip || !title || !close) return;
    QRect s = strip->geometry();
    QRect t(title->mapTo(box, QPoint(0, 0)), title->size());
    QRect c(close->mapTo(box, QPoint(0, 0)), close->size());
    seen.title = title->text();
    seen.title_in_strip = s.topLeft() == QPoint(0, 0) && s.width() == box->width() && s.height() >= 32 &&
                          s.contains(t) && t.left() < box->width() / 2;
    seen.close_in_strip = close->isVisible() && s.contains(c) && c.right() > box->width() * 3 / 4;
    QImage shot = box->grab().toImage();
    if (!qEnvironmentVariable("QM_LOOK_SHOTS").isEmpty())
      shot.save(qEnvironmentVariable("QM_LOOK_SHOTS") + QStringLiteral("/native-box-title.png"));
    seen.strip = MostCommon(shot.copy(QRect(0, 0, shot.width(), s.height() - 1)));
    seen.body = MostCommon(shot.copy(QRect(0, s.height() + 1, shot.width(), shot.height() - s.height() - 1)));
    // The title's glyphs: light pixels in the text colour over the strip.
    QImage words = shot.copy(t);
    for (int y = 0; y < words.height(); ++y)
      for (int x = 0; x < words.width(); ++x) seen.bright += QColor(words.pixel(x, y)).lightness() > 170;
  };
  auto find = [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
    return static_cast<QMessageBox*>(nullptr);
  };
  // The close button.
  Seen seen;
  QTimer::singleShot(0, [&] {
    QMessageBox* box = find();
    if (!box) return;
    look(seen, box);
    // Dragging the strip by 30, 40 moves the box as far.
    auto* strip = box->findChild<QWidget*>(QStringLiteral("qm_box_title"));
    if (on_x && strip) {
      SpinUntil([&] { return box->windowHandle() && box->windowHandle()->isExposed(); });
      QPoint from = box->pos(), at(60, 20), g = strip->mapToGlobal(at);
      QMouseEvent press(QEvent::MouseButtonPress, at, g, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(strip, &press);
      QMouseEvent move(QEvent::MouseMove, at + QPoint(30, 40), g + QPoint(30, 40), Qt::NoButton, Qt::LeftButton,
                       Qt::NoModifier);
      QCoreApplication::sendEvent(strip, &move);
      QMouseEvent release(QEvent::MouseButtonRelease, at + QPoint(30, 40), g + QPoint(30, 40), Qt::LeftButton,
                          Qt::NoButton, Qt::NoModifier);
      QCoreApplication::sendEvent(strip, &release);
      seen.moved = SpinUntil([&] { return box->pos() == from + QPoint(30, 40); });
    }
    if (auto* close = box->findChild<QToolButton*>(QStringLiteral("qm_box_close"))) close->click();
  });
  int answer = qm::engine::ShowQueuedMessageBoxUtf8("雾川行（VRB游戏平台）正在运行，请先退出后继续运行雾川行/松烟旧梦",
                                                    "提示", 1);
  EXPECT_EQ(answer, 2) << "the close button gives Cancel";
  EXPECT_TRUE(seen.box);
  EXPECT_TRUE(seen.frameless);
  EXPECT_EQ(seen.title, QStringLiteral("提示"));
  EXPECT_TRUE(seen.title_in_strip);
  EXPECT_TRUE(seen.close_in_strip);
  EXPECT_EQ(seen.strip, QColor(0x23, 0x2b, 0x3d));
  EXPECT_EQ(seen.body, QColor(0x1b, 0x21, 0x30));
  EXPECT_GT(seen.bright, 20) << "no title text drawn in the strip";
  if (on_x) {
    EXPECT_TRUE(seen.moved) << "dragging the title strip did not move the box";
  }

  // Escape closes it the same way; a Yes/No box, which Escape cannot close,
  // shows no close button.
  bool yes_no_close = true;
  QTimer::singleShot(0, [&] {
    if (QMessageBox* box = find()) {
      QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QCoreApplication::sendEvent(box, &press);
    }
  });
  EXPECT_EQ(qm::engine::ShowQueuedMessageBoxUtf8("确定要退出吗？", "提示", 1), 2);
  QTimer::singleShot(0, [&] {
    if (QMessageBox* box = find()) {
      auto* close = box->findChild<QToolButton*>(QStringLiteral("qm_box_close"));
      yes_no_close = close && close->isVisible();
      box->button(QMessageBox::No)->click();
    }
  });
  EXPECT_EQ(qm::engine::ShowQueuedMessageBoxUtf8("确定要退出吗？", "提示", 4), 7);
  EXPECT_FALSE(yes_no_close);
}

// The choosers open at the folder given (its nearest existing parent), write
// dates the Chinese way and name a page's accepted types.
TEST(NativeLook, ChooserOpensAtTheGivenFolderWithChineseDates) {
  App();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QDir(dir.path()).mkpath(QStringLiteral("Games/雾川行"));
  std::unique_ptr<QFileDialog> chooser(
      qm::engine::MakeFileDialog(nullptr, QStringLiteral("请选择"), dir.path() + QStringLiteral("/Games/雾川行")));
  EXPECT_EQ(chooser->directory().absolutePath(), dir.path() + QStringLiteral("/Games/雾川行"));
  std::unique_ptr<QFileDialog> missing(
      qm::engine::MakeFileDialog(nullptr, QStringLiteral("请选择"), dir.path() + QStringLiteral("/Games/none/deeper")));
  EXPECT_EQ(missing->directory().absolutePath(), dir.path() + QStringLiteral("/Games"));
  std::unique_ptr<QFileDialog> none(qm::engine::MakeFileDialog(nullptr, QStringLiteral("请选择"), QString()));
  EXPECT_EQ(none->directory().absolutePath(), QDir::homePath());
  // The dates of the list.
  QAbstractItemModel* model = chooser->proxyModel();
  ASSERT_NE(model, nullptr);
  chooser->setDirectory(dir.path());
  auto* files = qobject_cast<QFileSystemModel*>(chooser->proxyModel()->sourceModel());
  ASSERT_NE(files, nullptr);
  QModelIndex games = files->index(dir.path() + QStringLiteral("/Games"));
  ASSERT_TRUE(games.isValid());
  QString date = model->data(chooser->proxyModel()->mapFromSource(games.siblingAtColumn(3))).toString();
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}$")).match(date).hasMatch())
      << date.toStdString();
  // A page's accepted types.
  EXPECT_EQ(qm::engine::AcceptedFilter({QStringLiteral("image/jpeg"), QStringLiteral("image/png")})
                .section(QLatin1Char(' '), 0, 0),
            QString::fromUtf8("图片文件"));
  EXPECT_TRUE(qm::engine::AcceptedFilter({QStringLiteral("image/png")}).contains(QStringLiteral("*.png")));
  EXPECT_EQ(qm::engine::AcceptedFilter({}), QString());
  EXPECT_EQ(qm::engine::AcceptedFilter({QStringLiteral(".txt")}), QString::fromUtf8("支持的文件 (*.txt)"));
}

}  // namespace
