/*
 * Registers the page scheme as a secure, CORS-enabled host scheme, then answers each request for
 * it from the asset record. Only GET requests to page_host are served, and the decoded path goes
 * through serve_asset with the content-security policy. A failed lookup is logged at debug level
 * and reported as not found.
 */
#include "platform/shell/qt/asset_scheme.hpp"

#include "common/log.hpp"
#include "platform/shell/assets.hpp"
#include "platform/shell/origin.hpp"
#include "platform/shell/qt/qt_log.hpp"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace kavro::shell {

void register_page_scheme() {
  QWebEngineUrlScheme scheme(QByteArray(page_scheme.data(), page_scheme.size()));
  // Host syntax gives every URL a host, which requestStarted() checks.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure: the page is a secure context (Web Crypto, clipboard, WebRTC).
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

// assets_ is kept by reference, so the record must outlive the handler.
AssetSchemeHandler::AssetSchemeHandler(const AssetRecord& assets, std::string policy,
                                       QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), assets_(assets), policy_(std::move(policy)) {}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const auto log = shell_log();
  const QUrl url = job->requestUrl();
  if (url.host().toStdString() != page_host) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // Decoding first means an escaped path such as %2F reaches serve_asset as a plain slash.
  auto path = url.path(QUrl::FullyDecoded).toStdString();
  auto file = serve_asset(assets_, policy_, path);
  if (!file) {
    log->debug("{}: {}", url.toString().toStdString(), file.error().render());
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The job owns the buffer: it lives as long as the engine reads from it.
  auto* buffer = new QBuffer(job);
  buffer->setData(file->body.data(), static_cast<qsizetype>(file->body.size()));
  job->reply(QByteArray::fromStdString(file->mime_type), buffer);
}

}  // namespace kavro::shell
