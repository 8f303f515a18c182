#include "platform/shell/qt/web_page.hpp"

#include "common/log.hpp"
#include "platform/shell/origin.hpp"
#include "platform/shell/qt/qt_log.hpp"

#include <QGuiApplication>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QWebEngineView>

namespace kavro::shell {

bool is_page_origin(const QUrl& url) {
  return url.scheme().toStdString() == page_scheme && url.host().toStdString() == page_host &&
         url.port() == -1 && url.userInfo().isEmpty();
}

WebPage::WebPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  // The page asks for no device or notification access; nothing is granted.
  connect(this, &QWebEnginePage::featurePermissionRequested, this,
          [this](const QUrl& origin, Feature feature) {
            setFeaturePermission(origin, feature, PermissionDeniedByUser);
          });
  connect(this, &QWebEnginePage::urlChanged, this, &WebPage::on_url_changed);
}

void WebPage::open_home(const QUrl& home) {
  home_ = home;
  load(home_);
}

void WebPage::reload_after_crash() {
  if (home_.isEmpty()) return;
  QUrl url = home_;
  url.setFragment(QString::fromLatin1(crashed_fragment));
  load(url);
}

void WebPage::on_url_changed(const QUrl& url) {
  // Some navigations of the main frame, about:blank among them, are never put
  // to acceptNavigationRequest: a window left empty would stay so until the
  // program is restarted, so the console comes back instead.
  if (home_.isEmpty() || url.isEmpty() || is_page_origin(url)) return;
  shell_log()->warn("the page went to {}; loading the console again",
                    url.toDisplayString().toStdString());
  QMetaObject::invokeMethod(
      this, [this] { load(home_); }, Qt::QueuedConnection);
}

bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool main_frame) {
  if (is_page_origin(url)) return true;
  // Frames the page makes for itself without loading anything.
  if (!main_frame && (url.toString() == "about:blank" || url.toString() == "about:srcdoc"))
    return true;
  shell_log()->warn("refused navigation to {}", url.toDisplayString().toStdString());
  return false;
}

QWebEnginePage* WebPage::createWindow(WebWindowType) {
  shell_log()->warn("refused a new window requested by the page");
  return nullptr;
}

void WebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                       int line, const QString& source) {
  static const auto log = kavro::log::get("kavro_shell::page");
  auto where = source.toStdString() + ":" + std::to_string(line);
  switch (level) {
    case InfoMessageLevel:
      log->debug("{} ({})", message.toStdString(), where);
      break;
    case WarningMessageLevel:
      log->warn("{} ({})", message.toStdString(), where);
      break;
    case ErrorMessageLevel:
      log->error("{} ({})", message.toStdString(), where);
      break;
  }
}

namespace {

// Titled with the application's name alone (the engine's own dialogs name the
// script and the page's internal address); the page's texts are shown as they
// are, never read as markup.
int page_message_box(QWebEnginePage* page, const QString& message,
                     QMessageBox::StandardButtons buttons) {
  QMessageBox box(QMessageBox::Information, QGuiApplication::applicationDisplayName(), message,
                  buttons, QWebEngineView::forPage(page));
  box.setTextFormat(Qt::PlainText);
  return box.exec();
}

}  // namespace

void WebPage::javaScriptAlert(const QUrl&, const QString& message) {
  page_message_box(this, message, QMessageBox::Ok);
}

bool WebPage::javaScriptConfirm(const QUrl&, const QString& message) {
  return page_message_box(this, message, QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
}

bool WebPage::javaScriptPrompt(const QUrl&, const QString& message, const QString& default_value,
                               QString* result) {
  QInputDialog dialog(QWebEngineView::forPage(this));
  dialog.setWindowTitle(QGuiApplication::applicationDisplayName());
  dialog.setInputMode(QInputDialog::TextInput);
  // The label has the text field as its buddy, so it reads an "&" as the mark
  // of a shortcut key and "&&" as one "&": doubled, every "&" shows as written.
  dialog.setLabelText(QString(message).replace(u'&', QStringLiteral("&&")));
  if (auto* label = dialog.findChild<QLabel*>()) label->setTextFormat(Qt::PlainText);
  dialog.setTextValue(default_value);
  if (dialog.exec() != QDialog::Accepted) return false;
  if (result) *result = dialog.textValue();
  return true;
}

}  // namespace kavro::shell
