// A top-level window of the shell: one web view showing one page. Of the
// engine's context menu only the editing actions are offered.
#pragma once

#include "platform/shell/context.hpp"

#include <QWebEngineFullScreenRequest>
#include <QWebEngineView>

#include <string>

namespace kavro::shell {

class WebPage;

class ShellWindow final : public QWebEngineView {
 public:
  ShellWindow(const WindowConfig& config, QWebEngineProfile* profile);

  const std::string& label() const { return label_; }
  WebPage* web_page() const { return page_; }

  // The window's own full screen, as the page's bridge sets it.
  void set_fullscreen(bool on);
  void toggle_maximized();

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void on_fullscreen_request(QWebEngineFullScreenRequest request);
  void enter_fullscreen();
  void leave_fullscreen();

  std::string label_;
  WebPage* page_;
  bool maximized_before_fullscreen_ = false;
  bool fullscreen_for_document_ = false;  // entered for the document's full-screen mode
};

}  // namespace kavro::shell
