// The application builder: what the program configures before the shell
// takes over the main thread.
//
//   kavro::shell::Builder builder;
//   builder.manage(agent);                 // shared state, keyed by type
//   builder.plugin(updater_plugin());      // reads its entry of Context::plugins
//   builder.invoke_handler(invoke_handler);
//   builder.setup([](kavro::AppHandlePtr app) -> kavro::Result<void> { ... });
//   builder.on_page_load([](kavro::AppHandlePtr app) -> boost::asio::awaitable<void> { ... });
//   kavro::Error e = std::move(builder).run(std::move(context));  // returns only on failure
//
// run() builds the application and runs Qt's event loop on the calling (main)
// thread while a worker pool (kavro::Runtime) runs the tasks. When the loop is
// ready it creates the context's windows, initialises the plugins, then calls
// the set-up step once, before the page's first command is answered. Closing
// the main window ends the loop and the process with exit status 0.
#pragma once

#include "common/error.hpp"
#include "platform/app_handle.hpp"
#include "platform/shell/commands.hpp"
#include "platform/shell/context.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kavro::shell {

struct Plugin {
  std::string name;  // its entry in Context::plugins
  // Called once on the main thread after the windows exist and before the
  // set-up step, with the plugin's settings (null when the context has none).
  std::function<Result<void>(const AppHandlePtr& app, const nlohmann::ordered_json& settings)>
      initialize;
};

using SetupStep = std::function<Result<void>(AppHandlePtr app)>;

// Runs on the worker pool whenever a window's page of the program's own origin
// starts loading: the first time, on a reload and after its renderer died.
// Until it has ended, that page's commands wait and events to it are dropped,
// so the new page never sees what the previous one left running.
using PageLoadStep = std::function<boost::asio::awaitable<void>(AppHandlePtr app)>;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // False when a value of that type is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return state().manage(std::move(value));
  }
  Builder& plugin(Plugin plugin);
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupStep step);
  Builder& on_page_load(PageLoadStep step);

  // Returns only when building the application or starting its event loop
  // failed; otherwise the process ends when the loop ends.
  [[nodiscard]] Error run(Context context) &&;

  struct Parts;  // what the calls above collected; the implementation's

 private:
  StateRegistry& state();

  std::unique_ptr<Parts> parts_;
};

}  // namespace kavro::shell
