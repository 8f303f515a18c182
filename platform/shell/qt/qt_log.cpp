#include "platform/shell/qt/qt_log.hpp"

#include "common/log.hpp"
#include "platform/shell/start_failure.hpp"

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cstring>

namespace kavro::shell {
namespace {

std::atomic<bool> started{false};
std::string product;  // set before the handler is installed

void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  static const auto log = kavro::log::get("qt");
  auto text = message.toStdString();
  const char* category = context.category;
  if (category && std::strcmp(category, "default") != 0) text = std::string(category) + ": " + text;
  // The web engine describes its set-up (GPU, GL, sandbox) in a many-line
  // info message at every start: worth having only when debugging.
  if (type == QtInfoMsg && category && std::strcmp(category, "qt.webenginecontext") == 0)
    type = QtDebugMsg;
  switch (type) {
    case QtDebugMsg:
      log->debug(text);
      break;
    case QtInfoMsg:
      log->info(text);
      break;
    case QtWarningMsg:
      log->warn(text);
      break;
    case QtCriticalMsg:
      log->error(text);
      break;
    case QtFatalMsg:
      log->error(text);
      if (!started.load()) exit_start_failure(product, message.toStdString());
      break;  // Qt aborts after a fatal message
  }
}

}  // namespace

std::shared_ptr<spdlog::logger> shell_log() {
  static const auto log = kavro::log::get("kavro_shell");
  return log;
}

void install_qt_log(std::string product_name) {
  product = std::move(product_name);
  qInstallMessageHandler(handle);
}
void qt_log_started() {
  started.store(true);
}

}  // namespace kavro::shell
