/*
 * Runs the updater as an endless coroutine. updater_task builds an Updater from its arguments,
 * judges the previous install attempt once in start(), then alternates pass() with a sleep of
 * between_checks. Each pass makes a checker, runs the check on the Updater's own one-thread pool,
 * asks the guard state whether this version is blocked, waits while the busy flag is set, and
 * records the attempt before installing and the failure time if the install fails. Every outcome
 * is a single log line. start_updater picks the folder through updater_folder and spawns the task
 * on the application's executor.
 */
#include "apps/shared/updater/updater_task.hpp"

#include "apps/shared/updater/folder_access.hpp"
#include "apps/shared/updater/guard_state.hpp"
#include "apps/shared/updater/update_log.hpp"
#include "common/log.hpp"
#include "platform/folders/folders.hpp"
#include "platform/updater/updater.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <type_traits>

namespace kavro::updater {
namespace {

namespace asio = boost::asio;

// Runs a blocking call on `pool` and resumes on the caller's executor, so a
// slow update server never holds one of the runtime's worker threads.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> off_runtime(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  // The lambda runs on a thread of `pool`. use_awaitable resumes this coroutine on its own
  // executor with the result, or rethrows whatever f threw.
  co_return co_await asio::co_spawn(
      pool, [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
      asio::use_awaitable);
}

// The timer uses the calling coroutine's executor, so the wait holds no thread.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The task's state for its whole life.
struct Updater {
  AppHandlePtr app;
  std::optional<std::filesystem::path> folder;
  BusyFlag busy;
  UpdaterSettings settings;
  UpdaterOptions options;
  // Default member initialisers run after the designated ones for earlier members, so app is
  // already set when this line reads it.
  std::string running = app->package_version();
  GuardState state{};
  // A single thread, owned by this task, for the blocking check and install calls.
  asio::thread_pool blocking{1};

  void log(std::string_view text) {
    if (folder)
      log_update(*folder, text, options.clock);
    else
      log_update_event(text);
  }

  // Without a folder, the guard state lives only in memory and is lost with the process.
  void save() {
    if (folder) save_guard_state(*folder / guard_state_file, state);
  }

  // If check_outcome returns a verdict, state is saved before the verdict is logged.
  void start() {
    if (folder) state = load_guard_state(*folder / guard_state_file);
    log("started, version " + running);
    if (auto message = check_outcome(state, running, options.clock())) {
      save();
      log(*message);
    }
  }

  // The install folder is passed only when executable_dir is known and not empty. For example,
  // "/opt/Kavro Agent" becomes the single argument "/D=/opt/Kavro Agent", with no quoting added.
  Result<Checker> make() const {
    std::vector<std::string> installer_args;
    if (auto dir = app->executable_dir(); dir && !dir->empty())
      installer_args.push_back("/D=" + dir->string());
    return make_checker(settings, {.current_version = running,
                                   .installer_args = std::move(installer_args),
                                   .relaunch_args = options.relaunch_args,
                                   .launcher = options.launcher,
                                   .package_folder = options.package_folder,
                                   .limits = options.limits});
  }

  // A new checker is made on every pass, so a failure to make one, such as a bad key, is logged on
  // each pass instead of stopping the task.
  asio::awaitable<void> pass() {
    auto checker = make();
    if (!checker) {
      log("update check failed: " + checker.error().render());
      co_return;
    }
    // An error fails the check; a value with nothing inside means up to date; otherwise the value
    // holds the Update.
    auto checked = co_await off_runtime(blocking, [&] { return checker->check(); });
    if (!checked) {
      log("update check failed: " + checked.error().render());
      co_return;
    }
    if (!*checked) {
      log("up to date (" + running + ")");
      co_return;
    }
    const Update& update = **checked;
    const std::string& v = update.version;
    // Asks the saved guard state whether a recent failure still blocks this version; if so, the
    // reason is logged and the install is skipped.
    auto blocked = skip_reason(state, v, options.clock(), options.periods.install_block_seconds);
    if (blocked) {
      log(*blocked);
      co_return;
    }
    log("update " + v + " available; waiting for an idle moment");
    while (busy->load(std::memory_order_relaxed)) co_await sleep_for(options.periods.idle_poll);

    // The attempt is saved before the download, so the attempt is already on disk when the
    // installer runs; the next start's check_outcome judges it against the running version.
    state.attempted_version = v;
    state.attempted_at = options.clock();
    save();
    log("installing " + v + " silently");
    auto installed = co_await off_runtime(
        blocking, [&] { return checker->download_and_install(update, {}, {}); });
    // A successful install logs nothing more here; it is reported at the next start.
    if (!installed) {
      state.failed_at = options.clock();
      save();
      log("installing " + v + " failed: " + installed.error().render() + "; waiting a day");
    }
  }
};

}  // namespace

// A folder from app_config_dir is used as it is. Only the temporary-folder fallback goes through
// make_private_folder, and its refusal carries "not using <path>" as context.
Result<std::filesystem::path> updater_folder() {
  using Folder = Result<std::filesystem::path>;
  if (auto dir = folders::app_config_dir()) return Folder(boost::system::in_place_value, *dir);
  auto fallback = folders::temp_dir() / folders::app_identifier;
  if (auto made = folders::make_private_folder(fallback); !made)
    return std::move(made.error()).context("not using " + fallback.string());
  return Folder(boost::system::in_place_value, fallback);
}

// If no folder is usable, the reason is warned about once and the task runs with folder unset.
void start_updater(AppHandlePtr app, BusyFlag busy, UpdaterSettings settings,
                   UpdaterOptions options) {
  std::optional<std::filesystem::path> folder;
  if (auto found = updater_folder())
    folder = std::move(*found);
  else
    warn_untrusted_folder(found.error());
  // The executor is read before app is moved into updater_task, since afterwards the pointer is
  // empty.
  auto executor = app->executor();
  asio::co_spawn(executor,
                 updater_task(std::move(app), std::move(folder), std::move(busy),
                              std::move(settings), std::move(options)),
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& x) {
                     kavro::log::get(updater_log_target)->error("updater task ended: {}", x.what());
                   } catch (...) {
                     kavro::log::get(updater_log_target)->error("updater task ended");
                   }
                 });
}

// The arguments move into one Updater that lives in this coroutine frame for the life of the loop.
asio::awaitable<void> updater_task(AppHandlePtr app, std::optional<std::filesystem::path> folder,
                                   BusyFlag busy, UpdaterSettings settings,
                                   UpdaterOptions options) {
  Updater u{.app = std::move(app),
            .folder = std::move(folder),
            .busy = std::move(busy),
            .settings = std::move(settings),
            .options = std::move(options)};
  // The previous attempt is judged once, before the first check.
  u.start();
  for (;;) {
    co_await u.pass();
    co_await sleep_for(u.options.periods.between_checks);
  }
}

}  // namespace kavro::updater
