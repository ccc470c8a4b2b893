#include "engine/message_box.h"

#include <QAbstractButton>
#include <QApplication>
#include <QColor>
#include <QEventLoop>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QString>
#include <QTimer>
#include <QToolButton>
#include <QWindow>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/engine.h"
#include "engine/gui_thread.h"

namespace qm::engine {

namespace {

// The answer of the first button, which a box that answers itself gives.
int FirstAnswer(unsigned flags) {
  unsigned buttons = flags & 0xF;
  return (buttons == 3 || buttons == 4) ? 6 : 1;
}

// The answer of a box closed without a button (Escape, the close button).
int DismissAnswer(unsigned flags) { return (flags & 0xF) == 0 ? 1 : 2; }

// The line a box that answers itself leaves on stderr.
void LogBox(const std::string& title, const std::string& text) {
  std::fprintf(stderr, "message box: %s: %s\n", title.c_str(), text.c_str());
  std::fflush(stderr);
}

bool AnswersWithEscape() {
  const char* auto_answer = std::getenv("QM_MESSAGE_BOX_AUTO");
  return auto_answer && std::strcmp(auto_answer, "escape") == 0;
}

// A box asked for; shared by its caller and the GUI thread's queue.
struct Request {
  std::string text;
  std::string title;
  unsigned flags = 0;

  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  int answer = 0;
  std::function<void()> on_done;  // GUI-thread callers: ends their wait loop

  void Finish(int a) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (done) return;
      done = true;
      answer = a;
    }
    cv.notify_all();
    if (on_done) on_done();
  }
  bool Done() {
    std::lock_guard<std::mutex> lock(mutex);
    return done;
  }
};

// The queue of boxes; touched on the GUI thread only.
std::deque<std::shared_ptr<Request>> g_waiting;
std::shared_ptr<Request> g_showing;
bool g_quit_hooked = false;

void ShowNext();

// Answers every waiting and showing box with its dismiss answer: nobody is
// left to answer them once the loop has ended.
void AnswerAllOnQuit() {
  std::deque<std::shared_ptr<Request>> waiting;
  waiting.swap(g_waiting);
  for (auto& r : waiting) r->Finish(DismissAnswer(r->flags));
  if (g_showing) g_showing->Finish(DismissAnswer(g_showing->flags));
}

int AnswerOf(QMessageBox* box, unsigned flags) {
  QAbstractButton* clicked = box->clickedButton();
  switch (clicked ? box->standardButton(clicked) : QMessageBox::NoButton) {
    case QMessageBox::Ok:
      return 1;
    case QMessageBox::Cancel:
      return 2;
    case QMessageBox::Yes:
      return 6;
    case QMessageBox::No:
      return 7;
    default:
      return DismissAnswer(flags);
  }
}

// The box's own title bar, as a layer's (its title, a close button), so
// that a box looks the same with a window manager and without one (a bare X
// server draws no frame at all). Dragging it moves the box.
constexpr int kTitleHeight = 44;

class TitleStrip : public QWidget {
 public:
  // `closable`: a box with a button that Escape gives (Yes/No has none, and
  // its close would do nothing).
  TitleStrip(QWidget* box, bool closable) : QWidget(box), box_(box) {
    setObjectName(QStringLiteral("qm_box_title"));
    setAttribute(Qt::WA_StyledBackground);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 0, 6, 0);
    row->setSpacing(8);
    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("qm_box_title_text"));
    title_->setTextFormat(Qt::PlainText);
    title_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* close = new QToolButton(this);
    close->setObjectName(QStringLiteral("qm_box_close"));
    close->setText(QStringLiteral("×"));
    close->setToolTip(QStringLiteral("关闭"));
    close->setFocusPolicy(Qt::NoFocus);
    close->setCursor(Qt::PointingHandCursor);
    // Closing is the window's own close: the box answers as for Escape.
    QObject::connect(close, &QToolButton::clicked, box, &QWidget::close);
    row->addWidget(title_, 1);
    row->addWidget(close, 0, Qt::AlignVCenter);
    close->setVisible(closable);
    box->installEventFilter(this);
    Follow();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == box_ && (e->type() == QEvent::Resize || e->type() == QEvent::Show ||
                            e->type() == QEvent::WindowTitleChange || e->type() == QEvent::LayoutRequest))
      Follow();
    return false;
  }
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    // A window manager that moves windows does it itself; without one the
    // box follows the pointer.
    QWindow* handle = box_->windowHandle();
    dragging_ = !(handle && handle->startSystemMove());
    grab_ = e->globalPosition().toPoint() - box_->pos();
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    if (dragging_ && (e->buttons() & Qt::LeftButton)) box_->move(e->globalPosition().toPoint() - grab_);
  }
  void mouseReleaseEvent(QMouseEvent*) override { dragging_ = false; }

 private:
  void Follow() {
    title_->setText(box_->windowTitle());
    setGeometry(0, 0, box_->width(), kTitleHeight);
    raise();
  }

  QWidget* box_;
  QLabel* title_ = nullptr;
  QPoint grab_;
  bool dragging_ = false;
};

// A text the box's label would lay out whole, and at its full height (a
// label wraps every line at once on the GUI thread, and the box grows with
// it past the screen): more characters or lines than this goes into a view
// that lays out only what it shows and scrolls.
constexpr int kLabelTextChars = 2000;
constexpr int kLabelTextLines = 20;

bool IsLongBoxText(const QString& text) {
  return text.size() > kLabelTextChars || text.count(QLatin1Char('\n')) >= kLabelTextLines;
}

// The view lays out a line (a block) whole whenever it shows any of it: a
// line longer than this is shown as several, broken at a space where there
// is one near the end of each piece.
constexpr int kViewLineChars = 1000;

QString ShortLines(const QString& text) {
  QString out;
  out.reserve(text.size() + text.size() / kViewLineChars + 1);
  qsizetype line_start = 0;
  for (const QChar c : text) {
    // A break never falls inside a surrogate pair.
    if (c != QLatin1Char('\n') && !c.isLowSurrogate() && out.size() - line_start >= kViewLineChars) {
      qsizetype space = -1;
      for (qsizetype j = out.size() - 1; j >= line_start + kViewLineChars / 2; --j) {
        if (out.at(j) == QLatin1Char(' ')) {
          space = j;
          break;
        }
      }
      if (space >= 0) {
        out[space] = QLatin1Char('\n');
        line_start = space + 1;
      } else {
        out.append(QLatin1Char('\n'));
        line_start = out.size();
      }
    }
    out.append(c);
    if (c == QLatin1Char('\n')) line_start = out.size();
  }
  return out;
}

// Puts a long text into a read-only scrolled view in the label's place,
// sized to the text but held within the screen, so the box and its buttons
// stay on it.
void PutLongText(QMessageBox* box, const QString& text) {
  auto* grid = qobject_cast<QGridLayout*>(box->layout());
  auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
  auto* view = new QPlainTextEdit(box);
  view->setObjectName(QStringLiteral("qm_box_text"));
  view->setReadOnly(true);
  view->setFrameShape(QFrame::NoFrame);
  view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  view->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  view->setPlainText(ShortLines(text));
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect room = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  // Room for the title strip, the margins and the buttons.
  const int most_height = std::max(120, room.height() - kTitleHeight - 160);
  const int width = std::clamp(room.width() - 160, 240, 640);
  // Lines as written plus the wraps of long ones, roughly.
  const QFontMetrics metrics = view->fontMetrics();
  const qint64 lines = text.count(QLatin1Char('\n')) + 1 + text.size() * metrics.averageCharWidth() / width;
  const int wanted = static_cast<int>(std::min<qint64>(lines * metrics.lineSpacing() + 16, most_height));
  view->setFixedSize(width, std::clamp(wanted, 120, most_height));
  int row = 0, column = 1, rows = 1, columns = 1;
  if (grid && label && grid->indexOf(label) >= 0) {
    grid->getItemPosition(grid->indexOf(label), &row, &column, &rows, &columns);
    label->hide();
  }
  if (grid) grid->addWidget(view, row, column, rows, columns);
}

QMessageBox* MakeBox(const Request& r) {
  auto* box = new QMessageBox;
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->setWindowFlag(Qt::FramelessWindowHint, true);
  if (r.flags & kMessageBoxTopMost) box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  box->setWindowTitle(QString::fromStdString(r.title));
  // A box's text is text: markup in it (a link, a picture of a local file)
  // shows as written and opens nothing.
  box->setTextFormat(Qt::PlainText);
  const QString text = QString::fromStdString(r.text);
  const bool long_text = IsLongBoxText(text);
  if (!long_text) box->setText(text);
  switch (r.flags & 0xF0) {
    case 0x10:
      box->setIcon(QMessageBox::Critical);
      break;
    case 0x20:
      box->setIcon(QMessageBox::Question);
      break;
    case 0x30:
      box->setIcon(QMessageBox::Warning);
      break;
    case 0x40:
      box->setIcon(QMessageBox::Information);
      break;
    default:
      box->setIcon(QMessageBox::NoIcon);
      break;
  }
  QMessageBox::StandardButtons set;
  switch (r.flags & 0xF) {
    case 1:
      set = QMessageBox::Ok | QMessageBox::Cancel;
      break;
    case 3:
      set = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
      break;
    case 4:
      set = QMessageBox::Yes | QMessageBox::No;
      break;
    default:
      set = QMessageBox::Ok;
      break;
  }
  box->setStandardButtons(set);
  // Room around the text, as around a layer's; the buttons carry no icons
  // (the style sheet). The box sizes itself to its text when it shows and
  // wraps a long one; a fixed minimum width on the label would cut a longer
  // line off instead, as the box then takes that width as the text's.
  if (QLayout* layout = box->layout()) layout->setContentsMargins(24, kTitleHeight + 20, 24, 16);
  if (long_text) PutLongText(box, text);
  // Escape (and so the close button) answers with Cancel or a lone OK.
  new TitleStrip(box, set.testAnyFlags(QMessageBox::Ok | QMessageBox::Cancel));
  return box;
}

// While a box is up, the launcher's windows below it are dimmed as a layer
// dims the main page (the pages' backdrop colour); clicks still reach them.
std::vector<QPointer<QWidget>> DimWindowsBelow(QWidget* box) {
  std::vector<QPointer<QWidget>> dims;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w == box || !w->isVisible() || w->isMinimized() || w->windowType() != Qt::Window) continue;
    if (qobject_cast<QMessageBox*>(w) || w->testAttribute(Qt::WA_TranslucentBackground)) continue;
    auto* dim = new QWidget(w);
    dim->setObjectName(QStringLiteral("qm_box_dim"));
    dim->setAttribute(Qt::WA_TransparentForMouseEvents);
    dim->setAutoFillBackground(true);
    QPalette palette = dim->palette();
    palette.setColor(QPalette::Window, QColor(6, 9, 15, 184));
    dim->setPalette(palette);
    dim->setGeometry(w->rect());
    dim->raise();
    dim->show();
    dims.emplace_back(dim);
  }
  return dims;
}

// How long a box that answers itself stays up: long enough for a watcher
// to see it on screen, short enough for tests.
constexpr int kAutoAnswerMs = 20;

void AnswerItself(QMessageBox* box, unsigned flags) {
  if (AnswersWithEscape()) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(box, &press);
    return;
  }
  QAbstractButton* first = box->button(FirstAnswer(flags) == 6 ? QMessageBox::Yes : QMessageBox::Ok);
  if (first) first->click();
}

void ShowNext() {
  if (g_showing || g_waiting.empty()) return;
  std::shared_ptr<Request> r = g_waiting.front();
  g_waiting.pop_front();
  g_showing = r;
  QMessageBox* box = MakeBox(*r);
  auto dims = std::make_shared<std::vector<QPointer<QWidget>>>(DimWindowsBelow(box));
  QObject::connect(box, &QMessageBox::finished, box, [box, r, dims](int) {
    for (const QPointer<QWidget>& dim : *dims) delete dim.data();
    dims->clear();
    r->Finish(AnswerOf(box, r->flags));
    if (g_showing == r) g_showing.reset();
    // The next box comes from the loop, after this one has gone.
    QTimer::singleShot(0, qApp, [] { ShowNext(); });
  });
  box->show();
  if (MessageBoxesAnswerThemselves()) {
    LogBox(r->title, r->text);
    unsigned flags = r->flags;
    QTimer::singleShot(kAutoAnswerMs, box, [box, flags] { AnswerItself(box, flags); });
  }
}

// GUI thread: puts r in the queue and shows it when no other box is open.
void Enqueue(const std::shared_ptr<Request>& r) {
  if (!g_quit_hooked) {
    g_quit_hooked = true;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [] { AnswerAllOnQuit(); });
  }
  g_waiting.push_back(r);
  ShowNext();
}

int AskThroughQueue(const std::string& text, const std::string& title, unsigned flags) {
  auto r = std::make_shared<Request>();
  r->text = text;
  r->title = title;
  r->flags = flags;
  if (OnGuiThread()) {
    QEventLoop loop;
    r->on_done = [&loop] { loop.quit(); };
    Enqueue(r);
    if (!r->Done()) loop.exec();
    r->on_done = nullptr;
    return r->answer;
  }
  bool queued = false;
  RunOnGuiThread([&] {
    if (EngineMessageLoopEnded()) return;
    Enqueue(r);
    queued = true;
  });
  if (!queued) return DismissAnswer(flags);
  std::unique_lock<std::mutex> lock(r->mutex);
  r->cv.wait(lock, [&] { return r->done; });
  return r->answer;
}

bool HaveWidgetsApplication() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

int AnswerWithoutWindow(const std::string& text, const std::string& title, unsigned flags) {
  LogBox(title, text);
  return AnswersWithEscape() ? DismissAnswer(flags) : FirstAnswer(flags);
}

}  // namespace

bool MessageBoxesAnswerThemselves() {
  const char* auto_answer = std::getenv("QM_MESSAGE_BOX_AUTO");
  if (auto_answer && *auto_answer && std::strcmp(auto_answer, "0") != 0) return true;
  if (QGuiApplication::instance()) return QGuiApplication::platformName() == QStringLiteral("offscreen");
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && std::strncmp(platform, "offscreen", 9) == 0) return true;
  return !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY");
}

int ShowMessageBoxUtf8(const std::string& text, const std::string& title, unsigned flags) {
  if (MessageBoxesAnswerThemselves() || !HaveWidgetsApplication()) return AnswerWithoutWindow(text, title, flags);
  return AskThroughQueue(text, title, flags);
}

int ShowQueuedMessageBoxUtf8(const std::string& text, const std::string& title, unsigned flags) {
  if (!HaveWidgetsApplication()) return AnswerWithoutWindow(text, title, flags);
  return AskThroughQueue(text, title, flags);
}

}  // namespace qm::engine
