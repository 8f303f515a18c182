// Serves the page files under kavro://localhost/.
#pragma once

#include "platform/shell/context.hpp"

#include <QWebEngineUrlSchemeHandler>

#include <string>

namespace kavro::shell {

// Must run before the QApplication is created.
void register_page_scheme();

class AssetSchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  AssetSchemeHandler(const AssetRecord& assets, std::string policy, QObject* parent);

  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const AssetRecord& assets_;
  std::string policy_;
};

}  // namespace kavro::shell
