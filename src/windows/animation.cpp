/*
 * Plays frame sequences: each AnimationSegment formats its path pattern with the next frame number
 * and loads that frame through a replaceable loader. The splash keeps its segments, the current
 * segment and a countdown of segments left in one never-freed record under a mutex. StartAnimation
 * fills that record and starts a detached thread. The thread sizes the window from the first
 * frame, waits a second, then ticks every 50 ms, drawing a frame, switching segment or ending on a
 * stop. Window work goes to the GUI thread, and each step is noted as a test event.
 */
#include "windows/animation.h"

#include <QWidget>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "engine/gui_thread.h"
#include "resources/resource_image.h"
#include "runtime/log.h"

namespace qm::windows {

namespace {

std::mutex g_loader_lock;
FrameLoader g_loader;

}  // namespace

std::string FormatFramePath(const std::string& pattern, int number) {
  // Find the one conversion; everything else must be "%%".
  size_t conv_start = std::string::npos, conv_end = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    // A doubled percent is a literal and is stepped over, so "a%%b%d" still holds just one
    // conversion.
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      ++i;
      continue;
    }
    if (conv_start != std::string::npos) return {};  // a second conversion
    size_t j = i + 1;
    // An optional '0' flag comes first, then at most three width digits. "%0004d" passes, while
    // "%1234d" leaves j on the '4' and is rejected below.
    if (j < pattern.size() && pattern[j] == '0') ++j;
    size_t digits = 0;
    while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && digits < 3) ++j, ++digits;
    if (j >= pattern.size() || (pattern[j] != 'd' && pattern[j] != 'i' && pattern[j] != 'u')) return {};
    conv_start = i;
    conv_end = j + 1;
    i = j;
  }
  if (conv_start == std::string::npos) return {};
  // Only the literal parts are unescaped, turning "%%" into "%"; the conversion itself goes to
  // snprintf.
  auto unescape = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      out += s[i];
      if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
    }
    return out;
  };
  std::string spec = pattern.substr(conv_start, conv_end - conv_start);
  if (spec.back() == 'u') spec.back() = 'd';  // the number is never negative here
  char digits[64];
  // Output longer than 63 bytes, possible with widths up to 999, is cut by snprintf.
  std::snprintf(digits, sizeof digits, spec.c_str(), number);
  std::string path = unescape(pattern.substr(0, conv_start)) + digits + unescape(pattern.substr(conv_end));
  if (path.size() > 259) {
    // Cut at a character's start: a GBK lead byte (0x81..0xFE) takes the
    // byte after it along.
    size_t keep = 0;
    while (keep < path.size()) {
      size_t step =
          (static_cast<unsigned char>(path[keep]) >= 0x81 && static_cast<unsigned char>(path[keep]) <= 0xFE) ? 2 : 1;
      // Example: a lead byte at offset 258 would need bytes 258 and 259, so keep stops at 258 and
      // the path ends one byte short.
      if (keep + step > 259) break;
      keep += step;
    }
    path.resize(keep);
  }
  return path;
}

std::unique_ptr<QImage> LoadFrame(const std::string& ui_path) {
  FrameLoader loader;
  {
    std::lock_guard<std::mutex> lock(g_loader_lock);
    // The loader is copied under the lock and called outside it, so loading a frame never holds
    // g_loader_lock.
    loader = g_loader;
  }
  if (loader) return loader(ui_path);
  return resources::LoadImageFromResource(ui_path);
}

void SetFrameLoaderForTesting(FrameLoader loader) {
  std::lock_guard<std::mutex> lock(g_loader_lock);
  g_loader = std::move(loader);
}

std::unique_ptr<QImage> AnimationSegment::NextFrame() {
  if (next >= end) {
    if (!loop) return nullptr;
    // A looping segment restarts at first; an empty range (first >= end) yields null even when
    // looping.
    next = first;
    if (next >= end) return nullptr;
  }
  path = FormatFramePath(format, next);
  // next advances before loading, so a frame whose path or image fails is not tried again on the
  // next call.
  ++next;
  if (path.empty()) return nullptr;
  return LoadFrame(path);
}

// The splash.

namespace {

constexpr char kSplashClass[] = "Quill Marsh Animation";

struct Splash {
  std::mutex lock;                         // guards ai and window (the pointer)
  std::vector<AnimationSegment> segments;  // freed by the splash thread only
  AnimationSegment* ai = nullptr;          // g_ai: the current segment
  int remaining = 0;                       // segments still to play, the current one included
  LayeredPictureWindow* window = nullptr;  // GUI thread
  std::vector<std::string> events;         // tests
};

Splash& S() {
  static Splash* s = new Splash;  // outlives every thread
  return *s;
}

void Note(const std::string& event) {
  std::lock_guard<std::mutex> lock(S().lock);
  S().events.push_back(event);
}

std::string Geometry(const QWidget* w) {
  return std::to_string(w->width()) + "x" + std::to_string(w->height()) + "+" + std::to_string(w->x()) + "+" +
         std::to_string(w->y());
}

void DestroySplashWindow() {
  engine::RunOnGuiThread([] {
    Splash& s = S();
    if (s.window) {
      s.window->hide();
      delete s.window;
      s.window = nullptr;
    }
  });
  Note("destroy");
}

void DrawSplash(const QImage& frame, const std::string& path, bool recentre) {
  engine::RunOnGuiThread([&] {
    LayeredPictureWindow* w = S().window;
    if (!w) return;
    if (recentre) {
      w->move(CentredOnScreen(frame.width(), frame.height()));
      w->show();
    }
    DrawLayeredImage(w, &frame, frame.width(), frame.height());
  });
  Note("draw " + path);
}

// One tick; false once the splash has ended.
bool SplashTick() {
  Splash& s = S();
  AnimationSegment* ai;
  {
    std::lock_guard<std::mutex> lock(s.lock);
    ai = s.ai;
  }
  // No current segment, or a stop request, ends the splash and removes its window.
  if (!ai || ai->stop.load()) {
    DestroySplashWindow();
    return false;
  }
  if (std::unique_ptr<QImage> frame = ai->NextFrame()) {
    DrawSplash(*frame, ai->path, false);
    return true;
  }
  // The segment is over: on to the next one, re-centred for its frames.
  AnimationSegment* following = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.lock);
    // remaining counts the current segment too, e.g. with three segments the end of the third
    // drops it to 0 and leaves no following one.
    if (--s.remaining > 0) {
      size_t index = static_cast<size_t>(s.ai - s.segments.data()) + 1;
      if (index < s.segments.size()) following = &s.segments[index];
      // A stop asked for during the switch still reaches the new segment.
      if (following && ai->stop.load()) following->stop.store(true);
      s.ai = following;
    }
  }
  if (following) {
    if (std::unique_ptr<QImage> frame = following->NextFrame()) {
      // The new segment's frames may differ in size, so its first frame re-centres and shows the
      // window.
      DrawSplash(*frame, following->path, true);
      return true;
    }
  }
  DestroySplashWindow();
  return false;
}

void SplashWindowThread() {
  Splash& s = S();
  AnimationSegment* ai;
  {
    std::lock_guard<std::mutex> lock(s.lock);
    ai = s.ai;
  }
  // Without a segment or a loadable first frame no window is made and the thread goes straight to
  // cleanup.
  std::unique_ptr<QImage> first = ai ? ai->NextFrame() : nullptr;
  if (first) {
    // The first frame only gives the window its size; the first tick draws.
    int width = first->width(), height = first->height();
    std::string geometry;
    engine::RunOnGuiThread([&] {
      auto* w = new LayeredPictureWindow(QString::fromUtf8(kSplashClass), nullptr, Qt::Tool);
      w->setWindowTitle(QString::fromUtf8(kSplashClass));
      w->setGeometry(QRect(CentredOnScreen(width, height), QSize(width, height)));
      DrawLayeredImage(w, nullptr, width, height);
      S().window = w;
      geometry = Geometry(w);
    });
    Note("create " + geometry);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    engine::RunOnGuiThread([] {
      if (LayeredPictureWindow* w = S().window) {
        w->show();
        w->update();
        w->raise();
        w->activateWindow();
      }
    });
    Note("show");
    // Ticks are counted from a fixed start with sleep_until, so time spent drawing does not push
    // later ticks back.
    auto next_tick = std::chrono::steady_clock::now();
    for (;;) {
      next_tick += std::chrono::milliseconds(50);
      std::this_thread::sleep_until(next_tick);
      if (!SplashTick()) break;
    }
  }
  first.reset();
  std::vector<AnimationSegment> segments;
  {
    std::lock_guard<std::mutex> lock(s.lock);
    s.ai = nullptr;  // cleared before the segments go: StopAnimation never reads freed ones
    s.remaining = 0;
    // The segments are swapped out under the lock and freed when the local vector leaves scope,
    // after the lock is released.
    segments.swap(s.segments);
    s.events.push_back("end");
  }
}

}  // namespace

void StartAnimation(std::vector<AnimationSegment> segments) {
  Splash& s = S();
  {
    std::lock_guard<std::mutex> lock(s.lock);
    s.segments = std::move(segments);
    for (AnimationSegment& seg : s.segments) {
      // Every segment restarts at its first frame with stop cleared.
      seg.next = seg.first;
      seg.stop.store(false);
    }
    s.ai = s.segments.empty() ? nullptr : s.segments.data();
    s.remaining = static_cast<int>(s.segments.size());
  }
  std::thread(SplashWindowThread).detach();
}

void StopAnimation() {
  Splash& s = S();
  std::lock_guard<std::mutex> lock(s.lock);
  if (!s.ai) {
    runtime::LogPrintf("in StopAnimation(), s_ai == NULL!");
    return;
  }
  // Only a flag: the splash thread reads it at its next tick.
  s.ai->stop.store(true);
}

std::vector<std::string> SplashEventsForTesting() {
  std::lock_guard<std::mutex> lock(S().lock);
  return S().events;
}

void ResetSplashForTesting() {
  std::lock_guard<std::mutex> lock(S().lock);
  S().events.clear();
}

QWidget* SplashWindowForTesting() { return S().window; }

}  // namespace qm::windows
