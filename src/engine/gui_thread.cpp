#include "engine/gui_thread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <thread>

#include "engine/engine.h"

namespace qm::engine {

bool OnGuiThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return !app || QThread::currentThread() == app->thread();
}

void RunOnGuiThread(const std::function<void()>& fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app && QThread::currentThread() == app->thread()) {
    fn();
    return;
  }
  // Once the loop is over the windows are being torn down (or the
  // application is already gone): work from other threads has nowhere to go,
  // and running it here would touch freed windows.
  if (EngineMessageLoopEnded()) return;
  if (!app) {
    fn();
    return;
  }
  QMetaObject::invokeMethod(
      app, [&fn] { fn(); }, Qt::BlockingQueuedConnection);
}

void RunBesideGuiThread(const std::function<void()>& fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() != app->thread()) {
    fn();
    return;
  }
  QEventLoop loop;
  std::atomic<bool> done{false};
  std::thread helper([&] {
    fn();
    done.store(true);
    QMetaObject::invokeMethod(
        &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  if (!done.load()) loop.exec();
  helper.join();
}

}  // namespace qm::engine
