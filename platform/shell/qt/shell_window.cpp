#include "platform/shell/qt/shell_window.hpp"

#include "platform/shell/qt/web_page.hpp"

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QStyle>
#include <QWebEngineContextMenuRequest>

#include <utility>
#include <vector>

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

void ShellWindow::contextMenuEvent(QContextMenuEvent* event) {
  // The engine's page menu (Back, Reload, View page source, Inspect...) is
  // never offered: a reload would leave the program's sessions behind a fresh
  // page. Fields keep Cut, Copy, Paste and Select all, selected text its Copy:
  // codes and passwords are pasted with the mouse.
  const auto* request = lastContextMenuRequest();
  if (!request) return;
  using Request = QWebEngineContextMenuRequest;
  std::vector<std::pair<QWebEnginePage::WebAction, Request::EditFlag>> actions;
  if (request->isContentEditable())
    actions = {{QWebEnginePage::Cut, Request::CanCut},
               {QWebEnginePage::Copy, Request::CanCopy},
               {QWebEnginePage::Paste, Request::CanPaste},
               {QWebEnginePage::SelectAll, Request::CanSelectAll}};
  else if (!request->selectedText().isEmpty())
    actions = {{QWebEnginePage::Copy, Request::CanCopy}};
  if (actions.empty()) return;
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  for (auto [web_action, flag] : actions) {
    auto* action = page_->action(web_action);
    action->setEnabled(request->editFlags().testFlag(flag));
    menu->addAction(action);
  }
  menu->popup(event->globalPos());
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
