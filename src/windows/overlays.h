// Overlay windows: up to three borderless per-pixel-alpha pictures over the
// launcher window (a frame animation, a logo and a picture), placed relative
// to it and moved with it. The scripts call the exports on their workers;
// every window operation runs on the GUI thread (the caller waits for it),
// and the animation's frame timer (50 ms) ticks there too, so the segment
// list is only ever touched on the GUI thread.
#pragma once

#include <QPoint>
#include <string>
#include <vector>

#include "windows/animation.h"

class QWidget;

namespace qm::windows {

// Starts (or, while one plays, replaces in place) the overlay animation.
// x equal to the smallest 32-bit integer centres it on the screen and stops
// the overlays from following the main window.
void StartOverlayAnimation(int x, int y, int delay_ms, std::vector<AnimationSegment> segments);
void StopOverlayAnimation();
void ShowLogoOverlay(int x, int y, const std::string& file);
void ShowPictureOverlay(int x, int y, const std::string& file);

// Driven by the main windows (GUI thread).
void ShowOverlays();
void RaiseOverlays();
void MoveOverlays(int left, int top);
void CloseOverlaysForQuit();

// The animation's timer stops (not while a picture is shown) and starts
// again (while the animation window exists); on the GUI thread.
void PauseOverlayAnimation();
void ContinueOverlayAnimation();
// Closes the logo or the picture overlay on the GUI thread.
void CloseLogoOverlay();
void ClosePictureOverlay();

// The overlay windows while they exist (GUI thread; tests).
QWidget* AnimationOverlayWindow();
QWidget* LogoOverlayWindow();
QWidget* PictureOverlayWindow();
bool OverlayAnimationTimerActive();
// Closes every overlay and clears their records (tests).
void ResetOverlaysForTesting();

}  // namespace qm::windows
