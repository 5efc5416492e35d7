// How other threads reach the window's thread. The request listener hands
// each wake-up over and waits until that pass is over, as a window message
// sent synchronously would; the pass runs inside whatever event loop the
// window thread is in at the time, a message box's included. The signal
// thread asks for the EXIT way without waiting.
#pragma once

#include <QObject>
#include <atomic>
#include <functional>

namespace tolvane {

class WindowThread {
 public:
  // Made on the window's thread, after the QApplication.
  WindowThread();
  ~WindowThread();
  WindowThread(const WindowThread&) = delete;
  WindowThread& operator=(const WindowThread&) = delete;

  // From another thread: runs `work` on the window's thread and returns
  // when it has finished. False, without running it, while the window does
  // not take work (before Open, after Close). Never call it from the
  // window's own thread.
  bool RunAndWait(const std::function<void()>& work);
  // From any thread: has `work` run on the window's thread later.
  void Post(std::function<void()> work);

  // The window takes work from now on / no longer.
  void Open() { open = true; }
  void Close() { open = false; }
  bool IsOpen() const { return open; }

 private:
  QObject* receiver;  // lives on the window's thread
  std::atomic<bool> open{false};
};

}  // namespace tolvane
