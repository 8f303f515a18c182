// The page of a shell window: stays on our origin (loading its home again
// when it ends up elsewhere), opens no windows, reports its console through
// the standard log, and shows its alert, confirm and prompt dialogs under the
// application's name.
#pragma once

#include <QWebEnginePage>

namespace kavro::shell {

bool is_page_origin(const QUrl& url);

inline constexpr const char* crashed_fragment = "crashed";

class WebPage final : public QWebEnginePage {
 public:
  WebPage(QWebEngineProfile* profile, QObject* parent);

  // Loads `home`, and loads it again whenever the main frame leaves our origin.
  void open_home(const QUrl& home);
  // Loads home again after the renderer died, with the fragment
  // `crashed_fragment`, by which the page can tell the technician why it
  // starts afresh.
  void reload_after_crash();

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int line, const QString& source) override;
  void javaScriptAlert(const QUrl& origin, const QString& message) override;
  bool javaScriptConfirm(const QUrl& origin, const QString& message) override;
  bool javaScriptPrompt(const QUrl& origin, const QString& message, const QString& default_value,
                        QString* result) override;

 private:
  void on_url_changed(const QUrl& url);

  QUrl home_;
};

}  // namespace kavro::shell
