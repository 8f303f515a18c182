#include "platform/shell/qt/main_thread.hpp"

#include <QMetaObject>

namespace kavro::shell {

std::shared_ptr<MainThread> MainThread::create(QObject* receiver) {
  return std::shared_ptr<MainThread>(new MainThread(receiver));
}

bool MainThread::post(std::function<void()> work) {
  // Held while posting so close() cannot pull the receiver away mid-call;
  // queued events from one receiver keep their order.
  std::lock_guard lock(mutex_);
  if (!receiver_) return false;
  return QMetaObject::invokeMethod(receiver_, std::move(work), Qt::QueuedConnection);
}

void MainThread::close() {
  std::lock_guard lock(mutex_);
  receiver_ = nullptr;
}

}  // namespace kavro::shell
