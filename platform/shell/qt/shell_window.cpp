#include "platform/shell/qt/shell_window.hpp"

#include "platform/shell/qt/web_page.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>

namespace kavro::shell {

ShellWindow::ShellWindow(const WindowConfig& config, QWebEngineProfile* profile)
    : label_(config.label), page_(new WebPage(profile, this)) {
  setPage(page_);
  setWindowTitle(QString::fromStdString(config.title));
  if (config.min_width || config.min_height)
    setMinimumSize(config.min_width.value_or(0), config.min_height.value_or(0));
  QSize size(config.width, config.height);
  if (!config.resizable) setFixedSize(size);
  if (config.centered) {
    auto* screen = QGuiApplication::primaryScreen();
    setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size,
                                    screen ? screen->availableGeometry() : QRect({}, size)));
  } else {
    resize(size);
  }
  connect(page_, &QWebEnginePage::fullScreenRequested, this, &ShellWindow::on_fullscreen_request);
}

void ShellWindow::set_fullscreen(bool on) {
  if (on == isFullScreen()) return;
  fullscreen_for_document_ = false;
  if (on) {
    enter_fullscreen();
  } else {
    // The document cannot stay full screen in a window that leaves it.
    page_->triggerAction(QWebEnginePage::ExitFullScreen);
    leave_fullscreen();
  }
}

void ShellWindow::toggle_maximized() {
  if (isMaximized())
    showNormal();
  else
    showMaximized();
}

void ShellWindow::on_fullscreen_request(QWebEngineFullScreenRequest request) {
  request.accept();
  if (request.toggleOn()) {
    if (!isFullScreen()) {
      enter_fullscreen();
      fullscreen_for_document_ = true;
    }
  } else if (fullscreen_for_document_) {
    // Leaving the document's full screen gives back the window it had; a
    // window the page made full screen itself stays so.
    fullscreen_for_document_ = false;
    leave_fullscreen();
  }
}

void ShellWindow::enter_fullscreen() {
  maximized_before_fullscreen_ = isMaximized();
  showFullScreen();
}

void ShellWindow::leave_fullscreen() {
  if (maximized_before_fullscreen_)
    showMaximized();
  else
    showNormal();
}

}  // namespace kavro::shell
