#include "ui/windowthread.h"

#include <QMetaObject>
#include <QThread>

namespace tolvane {

WindowThread::WindowThread() : receiver(new QObject) {}

WindowThread::~WindowThread() {
  open = false;
  // Work still queued is dropped with the receiver, and a thread waiting
  // for it is released.
  delete receiver;
}

bool WindowThread::RunAndWait(const std::function<void()>& work) {
  if (!open || QThread::currentThread() == receiver->thread()) return false;
  bool ran = false;
  QMetaObject::invokeMethod(
      receiver,
      [this, &work, &ran] {
        // The window may have closed while the work waited in the queue.
        if (!open) return;
        work();
        ran = true;
      },
      Qt::BlockingQueuedConnection);
  return ran;
}

void WindowThread::Post(std::function<void()> work) {
  QMetaObject::invokeMethod(receiver, std::move(work), Qt::QueuedConnection);
}

}  // namespace tolvane
