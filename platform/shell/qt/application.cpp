// Builder::run: the Qt application, its windows and the worker pool.
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "platform/folders/folders.hpp"
#include "platform/shell/builder.hpp"
#include "platform/shell/origin.hpp"
#include "platform/shell/qt/asset_scheme.hpp"
#include "platform/shell/qt/bridge.hpp"
#include "platform/shell/qt/main_thread.hpp"
#include "platform/shell/qt/qt_log.hpp"
#include "platform/shell/qt/request_guard.hpp"
#include "platform/shell/qt/scene_graph.hpp"
#include "platform/shell/qt/shell_handle.hpp"
#include "platform/shell/qt/shell_window.hpp"
#include "platform/shell/qt/web_page.hpp"
#include "platform/shell/start_failure.hpp"

#include <boost/asio/strand.hpp>

#include <QApplication>
#include <QBuffer>
#include <QImageReader>
#include <QMetaEnum>
#include <QPointer>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include <unistd.h>

#include <cstdio>

namespace kavro::shell {

// Builder::Parts holds what the builder collects. run() moves it into a local that outlives the
// Shell, and the Shell reads it by reference for as long as the event loop runs. state is shared
// so that every bridge can hold it too.
struct Builder::Parts {
  std::shared_ptr<StateRegistry> state = std::make_shared<StateRegistry>();
  std::vector<Plugin> plugins;
  CommandHandler handler;
  SetupStep setup;
  PageLoadStep page_load;
};

// parts_ is always allocated here, but run() moves it out, so a builder must not be used after
// run().
Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

StateRegistry& Builder::state() {
  return *parts_->state;
}

// start() initialises plugins in the order they were added here.
Builder& Builder::plugin(Plugin plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}

// Each of these setters replaces the value an earlier call gave.
Builder& Builder::invoke_handler(CommandHandler handler) {
  parts_->handler = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupStep step) {
  parts_->setup = std::move(step);
  return *this;
}

Builder& Builder::on_page_load(PageLoadStep step) {
  parts_->page_load = std::move(step);
  return *this;
}

namespace {

// A display is required only for xcb, wayland or an unset platform, and either variable is enough.
// For example, QT_QPA_PLATFORM=offscreen passes with neither set, and xcb passes with only
// WAYLAND_DISPLAY set.
Result<void> check_display() {
  auto platform = qgetenv("QT_QPA_PLATFORM");
  if (!platform.isEmpty() && !platform.startsWith("xcb") && !platform.startsWith("wayland"))
    return {};
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    return Error("no display to open a window on (neither DISPLAY nor WAYLAND_DISPLAY is set)");
  return {};
}

// Chromium's sandbox cannot start for root (tests, CI); for anyone else it stays on.
void relax_sandbox_for_root() {
  // Only the effective user id counts, so a setuid root process also loses the sandbox.
  if (geteuid() != 0) return;
  qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  shell_log()->warn("running as root: the web engine's sandbox is disabled");
}

QIcon load_icon(std::span<const std::uint8_t> bytes) {
  QByteArray data(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  QImageReader reader(&buffer);
  QIcon icon;
  // One pixmap per image of the icon file.
  for (int i = 0; i < std::max(1, reader.imageCount()); ++i) {
    QImage image;
    // A failed jump to image 0 is tolerated because the reader already sits there; for later
    // images it ends the loop.
    if (!reader.jumpToImage(i) && i > 0) break;
    // Reading stops at the first unreadable image, and the images read before it are kept.
    if (!reader.read(&image)) break;
    icon.addPixmap(QPixmap::fromImage(image));
  }
  // The icon is null only when no image was read. It is returned anyway, and only a warning is
  // logged.
  if (icon.isNull())
    shell_log()->warn(
        "failed to load the default window icon from the application icon resource: {}",
        reader.errorString().toStdString());
  return icon;
}

// Clipboard access and fullscreen are on. Pop-up windows, plugins, the PDF viewer, DNS prefetch,
// and local pages reaching remote or file URLs are off. Media may play without a user gesture.
void configure(QWebEngineSettings* s) {
  s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  s->setAttribute(QWebEngineSettings::JavascriptCanPaste, true);
  s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
  s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  s->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
  s->setAttribute(QWebEngineSettings::DnsPrefetchEnabled, false);
  s->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
}

QWebEngineProfile* make_profile(const Context& context, QObject* parent) {
  QWebEngineProfile* profile = nullptr;
  // With a local data folder the profile is named after the identifier, so storage persists there
  // and the cache goes to its cache subfolder. Without one, the unnamed profile is off the record.
  if (auto dir = folders::app_local_data_dir()) {
    // The page's web storage lives here across runs.
    profile = new QWebEngineProfile(QString::fromStdString(context.identifier), parent);
    profile->setPersistentStoragePath(QString::fromStdString(dir->string()));
    profile->setCachePath(QString::fromStdString((*dir / "cache").string()));
  } else {
    shell_log()->warn("no local application-data folder: the page's storage is not kept");
    profile = new QWebEngineProfile(parent);
  }
  // The HTTP cache is in memory in both cases, so only web storage persists across runs.
  profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  profile->setSpellCheckEnabled(false);
  profile->setUrlRequestInterceptor(new RequestGuard(profile));
  configure(profile->settings());
  return profile;
}

// The program's page-load step, then `done` whatever became of it.
boost::asio::awaitable<void> run_page_load(PageLoadStep step, AppHandlePtr app,
                                           std::function<void()> done) {
  try {
    // Only a std::exception is caught and logged, so a step that throws one still reaches done(),
    // and the bridge still gets page_ready().
    co_await step(std::move(app));
  } catch (const std::exception& e) {
    shell_log()->error("the page-load step failed: {}", e.what());
  }
  done();
}

// Everything that lives while the event loop runs.
class Shell {
 public:
  // Members are built in declaration order, so receiver_ exists before main_ and context_ before
  // handle_ reads its version. shared_ refers to the moved context_ member, not the argument. One
  // strand over the pool is shared by every window's bridge.
  Shell(Context context, Builder::Parts& parts, boost::asio::any_io_executor pool)
      : context_(std::move(context)),
        parts_(parts),
        pool_(pool),
        main_(MainThread::create(&receiver_)),
        handle_(std::make_shared<ShellHandle>(
            context_.version, main_, pool,
            [this](const std::string& event, const std::string& payload) {
              deliver(event, payload);
            })),
        shared_{context_,
                parts.state,
                parts.handler,
                main_,
                boost::asio::make_strand(pool),
                handle_,
                [this](std::string event, std::string payload) { deliver(event, payload); }} {}

  // On the main thread once the event loop runs.
  void start() {
    // start() runs from the first loop iteration, so the profile, the scheme handler and the
    // window icon are all in place before any window opens or requests a page.
    profile_ = make_profile(context_, nullptr);
    // Owned by the profile.
    auto* scheme =
        new AssetSchemeHandler(context_.assets, context_.content_security_policy, profile_);
    profile_->installUrlSchemeHandler(QByteArray(page_scheme.data(), page_scheme.size()), scheme);
    if (context_.window_icon) QApplication::setWindowIcon(load_icon(*context_.window_icon));

    // Windows open before the plugins and the set-up step run, so both see every configured
    // window.
    for (const auto& config : context_.windows) open_window(config);

    for (auto& plugin : parts_.plugins) {
      auto entry = context_.plugins.find(plugin.name);
      // A plugin with no settings entry gets null JSON.
      auto settings = entry == context_.plugins.end() ? nlohmann::ordered_json() : entry->second;
      if (!plugin.initialize) continue;
      if (auto r = plugin.initialize(handle_, settings); !r)
        exit_start_failure(context_.product_name,
                           Error(r.error()).context("initialising plugin " + plugin.name).render());
    }
    if (parts_.setup) {
      if (auto r = parts_.setup(handle_); !r)
        exit_start_failure(context_.product_name,
                           Error(r.error()).context("in the set-up step").render());
    }
    qt_log_started();
  }

  // After the event loop has ended: nothing reaches a page any more, and the
  // pages go before their profile.
  void stop() {
    // delete on a QPointer that is already null does nothing, so windows destroyed earlier are
    // skipped. Deleting a window takes its page, and the page's bridge and channel, with it.
    main_->close();
    bridges_.clear();
    for (auto& w : windows_) delete w.data();
    windows_.clear();
    delete profile_;
    profile_ = nullptr;
  }

 private:
  void open_window(const WindowConfig& config) {
    auto* window = new ShellWindow(config, profile_);
    // Closing a window does not delete it, so windows_ keeps it until stop().
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    auto* page = window->web_page();
    // Without a global bridge there is no channel and there are no scripts. Loads then still run
    // the page-load step through page_loading(nullptr).
    Bridge* bridge = nullptr;
    if (context_.global_bridge) {
      bridge = new Bridge(shared_, *window, page);
      auto* channel = new QWebChannel(page);
      channel->registerObject(QStringLiteral("kavro"), bridge);
      page->setWebChannel(channel, QWebEngineScript::MainWorld);
      // n numbers the scripts in the order listed: kavro-global-0, kavro-global-1, and so on. They
      // run at document creation, in the main world, in the top frame only.
      int n = 0;
      for (const auto& source : context_.global_scripts) {
        QWebEngineScript script;
        script.setName(QStringLiteral("kavro-global-%1").arg(n++));
        script.setSourceCode(QString::fromStdString(source));
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(false);
        page->scripts().insert(script);
      }
      bridges_.emplace_back(bridge);
    }
    // The connection ends with the window. The bridge is held as a QPointer, so a destroyed bridge
    // reads as null.
    QObject::connect(
        page, &QWebEnginePage::loadingChanged, window,
        [this, bridge = QPointer<Bridge>(bridge)](const QWebEngineLoadingInfo& info) {
          // Loads of other origins start and end nothing, so page_loading() and page_load_ended()
          // pair up only over our own pages.
          if (!is_page_origin(info.url())) return;
          shell_log()->debug(
              "page load {}: {}",
              QMetaEnum::fromType<QWebEngineLoadingInfo::LoadStatus>().valueToKey(info.status()),
              info.url().toDisplayString().toStdString());
          if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus)
            page_loading(bridge);
          else if (bridge)
            bridge->page_load_ended();  // succeeded, failed or stopped
        });
    QObject::connect(page, &QWebEnginePage::renderProcessTerminated, window,
                     [page](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                       // After an abnormal end the reload waits 1000 ms. The timer's context is
                       // the page, so it is dropped if the page goes first.
                       if (status == QWebEnginePage::NormalTerminationStatus) return;
                       shell_log()->error(
                           "the page's renderer ended (status {}, exit code {}); reloading",
                           static_cast<int>(status), code);
                       QTimer::singleShot(1000, page, [page] { page->reload_after_crash(); });
                     });
    // For example, config.url "index.html" yields page_origin + "/index.html".
    page->open_home(QUrl(QString::fromStdString(std::string(page_origin) + "/" + config.url)));
    // fullscreen wins over maximized, which wins over visible. With none of them set, the window
    // stays hidden but its page still loads.
    if (config.fullscreen)
      window->showFullScreen();
    else if (config.maximized)
      window->showMaximized();
    else if (config.visible)
      window->show();
    windows_.emplace_back(window);
  }

  // A page of ours starts loading in a window: the program lets go of what
  // the previous page left running before the new one is answered.
  void page_loading(const QPointer<Bridge>& bridge) {
    if (bridge) bridge->page_loading();
    // Without a page-load step the page is ready at once, which balances the preparing count that
    // page_loading() raised.
    if (!parts_.page_load) {
      if (bridge) bridge->page_ready();
      return;
    }
    // The weak pointer lets done() find nothing once main_ is gone. page_ready() is posted because
    // the step ends on a pool thread. Each load spawns its own run, and each run ends in one
    // page_ready().
    std::weak_ptr<MainThread> main = main_;
    kavro::spawn(pool_, run_page_load(parts_.page_load, handle_, [main, bridge] {
                   if (auto m = main.lock())
                     m->post([bridge] {
                       if (bridge) bridge->page_ready();
                     });
                 }));
  }

  // deliver() reaches every window's bridge that still exists.
  void deliver(const std::string& event, const std::string& payload) {
    for (auto& b : bridges_)
      if (b) b->deliver_event(event, payload);
  }

  Context context_;
  // This points at the parts that run() keeps alive past the Shell.
  Builder::Parts& parts_;
  boost::asio::any_io_executor pool_;
  QObject receiver_;  // main-thread anchor of posted work
  std::shared_ptr<MainThread> main_;
  std::shared_ptr<ShellHandle> handle_;
  BridgeShared shared_;
  QWebEngineProfile* profile_ = nullptr;
  std::vector<QPointer<ShellWindow>> windows_;
  std::vector<QPointer<Bridge>> bridges_;
};

}  // namespace

Error Builder::run(Context context) && {
  auto parts = std::move(parts_);
  install_qt_log(context.product_name);
  // These checks return an error before any QApplication exists. Past them, run() never returns
  // and ends the process.
  if (context.windows.empty()) return Error("the application context lists no window");
  if (auto r = check_table(context.permissions); !r) return r.error();
  if (auto r = check_display(); !r) return r.error();
  relax_sandbox_for_root();
  // The scheme must be registered, and the attribute set, before the QApplication is constructed.
  register_page_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

  int status = 0;
  // The pool outlives the loop; at the end the process goes without waiting
  // for tasks (a live connection simply ends with it).
  auto* runtime = new Runtime();
  {
    // QApplication keeps references to argc and argv, so they are static and outlive it.
    static char arg0[] = "kavro";
    static char* argv[] = {arg0, nullptr};
    static int argc = 1;
    QApplication app(argc, argv);
    // Qt's own per-application folders then fall inside the program's.
    QApplication::setApplicationName(QString::fromStdString(context.identifier));
    QApplication::setApplicationDisplayName(QString::fromStdString(context.product_name));
    QApplication::setApplicationVersion(QString::fromStdString(context.version));
    choose_scene_graph();

    // The Shell is built after the application and destroyed before it at the end of the scope.
    Shell shell(std::move(context), *parts, runtime->executor());
    // A zero timer defers start() into exec(), so the set-up work runs inside the event loop.
    QTimer::singleShot(0, &app, [&shell] { shell.start(); });
    status = QApplication::exec();
    // stop() runs while the application still exists, so the pages and profile go first.
    shell.stop();
  }
  shell_log()->debug("event loop ended with status {}", status);
  // std::_Exit skips stdio flushing and static destructors, so output is flushed by hand.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace kavro::shell
