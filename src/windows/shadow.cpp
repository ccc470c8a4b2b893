/*
 * Draws a drop shadow for a top-level window in a separate click-through window kept beneath it.
 * WindowShadow watches its owner through an event filter, so show, hide, resize, state changes and
 * moves keep the shadow's visibility, geometry and picture in step. Redraw only records the
 * owner's size, mask and parameters, places the shadow window and asks for a paint. ShadowWindow
 * then renders the picture afresh from that record on each paint. RenderShadow builds per-row
 * spans of the owner's outline, narrows them by the sharpness, stamps a radial kernel along the
 * span edges, and fills the rest solid except where the offset owner covers it.
 */
#include "windows/shadow.h"

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <QBackingStore>
#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QResizeEvent>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/window_class.h"

namespace qm::windows {

namespace {

constexpr char kShadowClass[] = "VorrelShadowWnd";
// ScaleColour reads this layout and produces 0x00RRGGBB.
constexpr uint32_t kShadowColour = 0x000000;  // black, 0x00BBGGRR

struct Span {
  int left;
  int right;
  bool empty() const { return left >= right; }
};

// The owner's outline row by row: [x0, x1 + 1) of the region's pixels in
// each row, or the empty span (width, 0).
std::vector<Span> OwnerSpans(int width, int height, const QRegion& outline) {
  std::vector<Span> spans(height, Span{width, 0});
  if (outline.isEmpty()) {
    for (Span& s : spans) s = Span{0, width};
    return spans;
  }
  std::vector<int> first(height, width), last(height, -1);
  for (const QRect& r : outline) {
    // QRect's bottom() and right() are inclusive; both are clamped into the owner's area.
    int y0 = std::max(r.top(), 0), y1 = std::min(r.bottom(), height - 1);
    int x0 = std::max(r.left(), 0), x1 = std::min(r.right(), width - 1);
    if (x0 > x1) continue;
    for (int y = y0; y <= y1; ++y) {
      first[y] = std::min(first[y], x0);
      last[y] = std::max(last[y], x1);
    }
  }
  for (int y = 0; y < height; ++y)
    if (last[y] >= 0) spans[y] = Span{first[y], last[y] + 1};
  return spans;
}

}  // namespace

// Each channel is scaled by factor / 255 and moved into ARGB order, keeping it at or under the
// alpha. For example, 0x0000FF with factor 128 gives red 128, so the result is 0x800000.
uint32_t ScaleColour(uint32_t colour, uint32_t factor) {
  uint32_t red = colour & 0xFF, green = (colour >> 8) & 0xFF, blue = (colour >> 16) & 0xFF;
  return ((red * factor / 255) << 16) | ((green * factor / 255) << 8) | (blue * factor / 255);
}

QImage RenderShadow(int width, int height, const QRegion& outline, const ShadowParams& p) {
  const int s = p.size, S = p.sharpness, d = p.darkness, ox = p.x_offset, oy = p.y_offset;
  // The picture is the owner plus s on every side: 300 x 200 with s 10 gives 320 x 220. A negative
  // s shrinks it, possibly to nothing.
  const int pw = width + 2 * s, n = height + 2 * s;
  if (width <= 0 || height <= 0 || pw <= 0 || n <= 0) return QImage();
  QImage picture(pw, n, QImage::Format_ARGB32_Premultiplied);
  picture.fill(0u);
  auto pixel = [&](int x, int y) -> uint32_t& { return reinterpret_cast<uint32_t*>(picture.scanLine(y))[x]; };

  const std::vector<Span> owner = OwnerSpans(width, height, outline);
  // Shadow spans with one guard row before and after (index + 1).
  std::vector<Span> spans(n + 2, Span{width, 0});
  for (int y = 0; y < height; ++y) {
    int row = s + y;
    if (row < 0 || row >= n) continue;
    spans[row + 1] = owner[y].empty() ? Span{width, 0} : Span{owner[y].left + s, owner[y].right + s};
  }
  // Each pass intersects a row's span with its neighbours' spans and trims one pixel from each
  // end. With s 5 and S 8, three passes pull the edges in by three.
  if (S > s) {
    for (int pass = 0; pass < S - s; ++pass) {
      std::vector<Span> next = spans;
      for (int i = 1; i <= n; ++i) {
        next[i].left = std::max({spans[i - 1].left, spans[i].left, spans[i + 1].left}) + 1;
        next[i].right = std::min({spans[i - 1].right, spans[i].right, spans[i + 1].right}) - 1;
      }
      spans.swap(next);
    }
  }
  auto span = [&](int row) -> const Span& { return spans[row + 1]; };

  // The kernel radius is the larger of s and S. Inside `core` the alpha is the full darkness;
  // beyond it, it falls linearly over S + 1 pixels. With s 10, S 4 and d 200, core is 6, and at
  // distance 8 the alpha is (1 - 2/5) * 200 = 120.
  const int k = std::max(s, S);
  const int core = s > S ? s - S : 0;
  const int side = 2 * k + 1;
  std::vector<uint32_t> kernel(static_cast<size_t>(side) * side, 0);
  for (int ky = -k; ky <= k; ++ky) {
    for (int kx = -k; kx <= k; ++kx) {
      double r = std::sqrt(static_cast<double>(kx * kx + ky * ky));
      uint32_t alpha = 0;
      if (r < core) {
        alpha = static_cast<uint32_t>(d);
      } else if (r <= k) {
        double f = (1.0 - (r - core) / (S + 1)) * d;
        alpha = f > 0 ? static_cast<uint32_t>(f) : 0u;
      }
      kernel[(ky + k) * side + (kx + k)] = (alpha << 24) | ScaleColour(kShadowColour, alpha);
    }
  }
  auto stamp = [&](int cx, int cy) {
    for (int ky = -k; ky <= k; ++ky) {
      int y = cy + ky;
      if (y < 0 || y >= n) continue;
      for (int kx = -k; kx <= k; ++kx) {
        int x = cx + kx;
        if (x < 0 || x >= pw) continue;
        uint32_t v = kernel[(ky + k) * side + (kx + k)];
        uint32_t& px = pixel(x, y);
        // Alpha sits in the top byte, so comparing whole words keeps the darkest stamp where
        // stamps overlap.
        if (v > px) px = v;
      }
    }
  };
  for (int r = k; r < n - k; ++r) {
    const Span& row = span(r);
    if (row.empty()) continue;
    int x = row.left;
    // Only the stretch where this row's edge sticks out past its neighbours' edges is stamped at
    // each end; the interior is left to the solid fill below.
    int left_end = std::min(row.right, std::max(span(r - 1).left, span(r + 1).left) + 1);
    for (; x < left_end; ++x) stamp(x, r);
    x = std::max(x, std::min(span(r - 1).right, span(r + 1).right) - 1);
    for (; x < row.right; ++x) stamp(x, r);
  }

  const uint32_t solid = (static_cast<uint32_t>(d) << 24) | ScaleColour(kShadowColour, static_cast<uint32_t>(d));
  auto fill = [&](int y, int from, int to, uint32_t v) {
    from = std::max(from, 0);
    to = std::min(to, pw);
    for (int x = from; x < to; ++x) pixel(x, y) = v;
  };
  // The solid rows start no later than row k and end no earlier than n - k, so they cover every
  // row the stamping loop walked.
  const int first_row = std::min(k, std::max(s - oy, 0));
  const int end_row = std::max(std::min(height + s - oy, n), n - k);
  for (int r = std::max(first_row, 0); r < end_row && r < n; ++r) {
    const Span& row = span(r);
    // o is the owner row that the offset shadow row lines up with; rows beyond the owner are all
    // shadow.
    int o = r + oy - s;
    if (o < 0 || o >= height) {
      fill(r, row.left, row.right, solid);
      continue;
    }
    // [a, b) is where the offset owner covers this row and is cleared. With s 10 and x offset 5,
    // an owner span [0, 300) clears picture columns 5 to 305.
    int a = s + owner[o].left - ox;
    int b = s + owner[o].right - ox;
    fill(r, row.left, std::min(row.right, a), solid);
    fill(r, std::max(a, 0), std::min(b, pw), 0u);
    fill(r, std::max(b, row.left), row.right, solid);
  }
  return picture;
}

namespace {

// The click-through window that shows the picture. It paints the whole
// picture each time (it is drawn for the paint and freed after), then lets
// its buffer go once the paint has been flushed: the next paint sizes the
// buffer to the window again and fills all of it.
class ShadowWindow : public QWidget {
 public:
  explicit ShadowWindow(const WindowShadow* shadow)
      : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowTransparentForInput |
                             Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint),
        shadow_(shadow) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    {
      QPainter painter(this);
      painter.setCompositionMode(QPainter::CompositionMode_Source);
      painter.fillRect(rect(), Qt::transparent);
      // Each paint renders the picture again from the recorded state rather than keeping it.
      painter.drawImage(0, 0, shadow_->picture());
    }
    if (!release_queued_) {
      release_queued_ = true;
      // A zero-delay timer runs the release after the paint has been flushed; the flag keeps one
      // release queued at most.
      QTimer::singleShot(0, this, [this] { ReleaseBuffer(); });
    }
  }

 private:
  // After the flush that follows the paint. The next paint finds the
  // buffer smaller than the window, sizes it again and repaints all of it.
  void ReleaseBuffer() {
    release_queued_ = false;
    QBackingStore* store = backingStore();
    // A 1 x 1 backing store frees the picture's memory; the width test stops it being shrunk
    // again.
    if (store && isVisible() && store->size().width() > 1) store->resize(QSize(1, 1));
  }

  const WindowShadow* shadow_;
  bool release_queued_ = false;
};

// A maximized, minimized or full-screen owner gets no shadow.
bool Shrunk(const QWidget* w) { return w->isMaximized() || w->isMinimized() || w->isFullScreen(); }

}  // namespace

WindowShadow::WindowShadow() = default;

WindowShadow::~WindowShadow() { delete window_.data(); }

bool WindowShadow::DesktopHasComposition() {
  // The environment variable wins: any non-empty value other than "0" means composition is
  // present.
  if (const char* forced = std::getenv("QM_SHADOW_COMPOSITION"); forced && *forced)
    return std::strcmp(forced, "0") != 0;
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  // Platforms other than X are taken to composite.
  if (!app || QGuiApplication::platformName() != QStringLiteral("xcb")) return true;
  auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return false;
  int screen = 0;
  if (const char* display = std::getenv("DISPLAY")) {
    const char* dot = std::strrchr(display, '.');
    const char* colon = std::strrchr(display, ':');
    // The screen number follows the last dot after the colon, so ":0.1" gives 1; otherwise it is
    // 0.
    if (dot && colon && dot > colon) screen = std::atoi(dot + 1);
  }
  std::string name = "_NET_WM_CM_S" + std::to_string(screen);
  xcb_connection_t* c = x11->connection();
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
  if (!atom) return false;
  bool owned = false;
  if (atom->atom != XCB_ATOM_NONE) {
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
    owned = owner && owner->owner != XCB_WINDOW_NONE;
    // The xcb replies are allocated with malloc and must be released with free.
    std::free(owner);
  }
  std::free(atom);
  return owned;
}

void WindowShadow::Attach(QWidget* owner) {
  // A second Attach moves the event filter to the new owner and replaces the shadow window.
  if (!owner || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
  if (owner_) owner_->removeEventFilter(this);
  delete window_.data();
  owner_ = owner;
  auto* window = new ShadowWindow(this);
  window_ = window;
  engine::SetWindowClass(window, QString::fromUtf8(kShadowClass));
  // The shadow window goes when its owner is destroyed.
  QObject::connect(owner, &QObject::destroyed, window, &QObject::deleteLater);
  status_ = kEnabled;
  if (!DesktopHasComposition()) status_ |= kNoComposition;
  SyncVisibility();
  owner->installEventFilter(this);
}

bool WindowShadow::SetShadowSize(int n) {
  // Values outside the range are refused and leave the parameters unchanged.
  if (n < -20 || n > 20) return false;
  params_.size = n;
  if (status_ & kVisible) Redraw();
  return true;
}

bool WindowShadow::SetShadowSharpness(int n) {
  if (n < 0 || n > 20) return false;
  params_.sharpness = n;
  if (status_ & kVisible) Redraw();
  return true;
}

bool WindowShadow::SetShadowDarkness(int n) {
  if (n < 0 || n > 255) return false;
  params_.darkness = n;
  if (status_ & kVisible) Redraw();
  return true;
}

bool WindowShadow::SetShadowOffset(int x, int y) {
  if (x < -20 || x > 20 || y < -20 || y > 20) return false;
  params_.x_offset = x;
  params_.y_offset = y;
  if (status_ & kVisible) Redraw();
  return true;
}

void WindowShadow::SyncVisibility() {
  // Only the configuration bits are kept; the visibility bits are worked out again below.
  status_ &= (kEnabled | kNoComposition);
  if (!owner_ || !window_) return;
  if ((status_ & kEnabled) && !(status_ & kNoComposition) && owner_->isVisible()) {
    status_ |= kOwnerVisible;
    if (!Shrunk(owner_)) status_ |= kVisible;
  }
  if (status_ & kVisible) {
    window_->show();
    Redraw();
    // Raising the owner keeps it above its newly shown shadow.
    owner_->raise();
  } else {
    window_->hide();
  }
}

QPoint WindowShadow::ShadowOrigin() const {
  QPoint top_left = owner_->frameGeometry().topLeft();
  // An owner frame at 100, 100 with size 10 and offset 5, 5 puts the shadow at 95, 95.
  return {top_left.x() + params_.x_offset - params_.size, top_left.y() + params_.y_offset - params_.size};
}

void WindowShadow::Redraw() {
  if (!owner_ || !window_) return;
  QSize size = owner_->frameGeometry().size();
  const int s = params_.size;
  QSize picture(size.width() + 2 * s, size.height() + 2 * s);
  // A size that would give an empty picture leaves the previous recorded state as it is.
  if (size.width() <= 0 || size.height() <= 0 || picture.width() <= 0 || picture.height() <= 0) return;
  drawn_size_ = size;
  // An empty mask means no outline, and the picture is rendered for the full rectangle.
  drawn_outline_ = owner_->mask();
  drawn_params_ = params_;
  window_->setGeometry(QRect(ShadowOrigin(), picture));
  window_->update();
}

QImage WindowShadow::picture() const {
  // Before the first Redraw there is nothing to render.
  if (drawn_size_.isEmpty()) return QImage();
  return RenderShadow(drawn_size_.width(), drawn_size_.height(), drawn_outline_, drawn_params_);
}

void WindowShadow::Place() {
  if (owner_ && window_) window_->move(ShadowOrigin());
}

bool WindowShadow::eventFilter(QObject* watched, QEvent* event) {
  if (watched != owner_ || !window_) return false;
  // `working` is taken before the Show case can change the composition bit.
  const bool working = (status_ & kEnabled) && !(status_ & kNoComposition);
  switch (event->type()) {
    case QEvent::Show:
      // The desktop may have gained or lost its compositing manager.
      if (DesktopHasComposition())
        status_ &= ~kNoComposition;
      else
        status_ |= kNoComposition;
      // The redraw is left to the owner's next Paint or UpdateRequest.
      update_pending_ = true;
      SyncVisibility();
      break;
    case QEvent::Hide:
      window_->hide();
      status_ &= ~(kVisible | kOwnerVisible);
      break;
    case QEvent::WindowStateChange:
    case QEvent::Resize: {
      QSize now = owner_->frameGeometry().size();
      if (event->type() == QEvent::Resize) now = static_cast<QResizeEvent*>(event)->size();
      if (working) {
        if (Shrunk(owner_)) {
          window_->hide();
          status_ &= ~kVisible;
        } else if (owner_->isVisible()) {
          status_ |= kOwnerVisible;
          if (!(status_ & kVisible)) {
            status_ |= kVisible;
            Redraw();
            window_->show();
            owner_->raise();
            update_pending_ = true;
          } else if (now.width() > last_size_.width() || now.height() > last_size_.height()) {
            update_pending_ = true;
          } else {
            Redraw();
          }
        }
      }
      last_size_ = now;
      break;
    }
    case QEvent::Paint:
    case QEvent::UpdateRequest:
      if (update_pending_) {
        Redraw();
        update_pending_ = false;
      }
      break;
    case QEvent::Move:
      if (status_ & kVisible) Place();
      break;
    default:
      break;
  }
  // Returning false lets the owner receive every event it is sent.
  return false;
}

WindowShadow& FrameShadow() {
  static WindowShadow* shadow = new WindowShadow;  // lives until the process ends
  return *shadow;
}

}  // namespace qm::windows
