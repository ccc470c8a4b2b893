// Frame animations: the sequence record that drives both the splash (played
// while the launcher starts) and the overlay animation of the scripts, and
// the splash itself.
//
// The splash's window lives on the GUI thread like every window; its thread
// of its own keeps the rest: it loads the frames, waits, ticks every 50 ms
// and hands each drawing to the GUI thread.
#pragma once

#include <QImage>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "windows/layered_picture.h"

namespace qm::windows {

// The frame path for `number` from a UI path pattern holding exactly one
// integer conversion ("%d", "%i", "%u" with optional '0' flag and width) and
// any number of "%%"; the path is cut to 259 bytes, never inside a GBK
// character. Empty when the pattern
// holds no conversion, more than one, or one of another kind (the patterns
// come from the scripts and are never handed to printf unchecked).
std::string FormatFramePath(const std::string& pattern, int number);

// One frame sequence.
struct AnimationSegment {
  std::string format;  // UI path pattern, one integer conversion
  std::string path;    // the last formatted path
  int next = 0;        // number of the next frame
  int first = 0;
  int end = 0;  // one past the last frame
  bool loop = false;
  std::atomic<bool> stop{false};

  AnimationSegment() = default;
  AnimationSegment(std::string f, int first_frame, int end_frame, bool looping)
      : format(std::move(f)), next(first_frame), first(first_frame), end(end_frame), loop(looping) {}
  AnimationSegment(const AnimationSegment& o)
      : format(o.format), path(o.path), next(o.next), first(o.first), end(o.end), loop(o.loop), stop(o.stop.load()) {}

  // The next frame, or null: at the end only a looping sequence starts
  // again; a frame that does not load gives null too.
  std::unique_ptr<QImage> NextFrame();
};

// Where frames come from (LoadImageFromResource; tests may replace it).
using FrameLoader = std::function<std::unique_ptr<QImage>(const std::string& ui_path)>;
void SetFrameLoaderForTesting(FrameLoader loader);
std::unique_ptr<QImage> LoadFrame(const std::string& ui_path);

// The splash: plays the segments in order on a thread of its own (the window
// on the GUI thread), each frame one 50 ms tick, the first shown after
// 1000 ms. Returns at once.
void StartAnimation(std::vector<AnimationSegment> segments);
// Asks the splash to end at its next tick; logs "in StopAnimation(), g_ai ==
// NULL!" when no splash plays.
void StopAnimation();

// Test seams: what the splash did, in order ("create WxH+X+Y", "show",
// "draw <path>", "destroy", "end").
std::vector<std::string> SplashEventsForTesting();
void ResetSplashForTesting();
// The splash window while it exists (GUI thread).
QWidget* SplashWindowForTesting();

}  // namespace qm::windows
