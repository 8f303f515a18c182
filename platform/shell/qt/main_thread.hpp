// Hands work to the main thread from any thread, in call order. After close()
// (the event loop has ended) nothing more is delivered.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

namespace kavro::shell {

class MainThread {
 public:
  // `receiver` lives on the main thread and outlives every post until close().
  static std::shared_ptr<MainThread> create(QObject* receiver);

  // False once closed.
  bool post(std::function<void()> work);
  void close();

 private:
  explicit MainThread(QObject* receiver) : receiver_(receiver) {}

  std::mutex mutex_;
  QObject* receiver_;
};

}  // namespace kavro::shell
