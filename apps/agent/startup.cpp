#include "apps/agent/startup.hpp"

#include "apps/agent/agent.hpp"
#include "apps/agent/commands.hpp"
#include "apps/agent/context_thread.hpp"
#include "apps/agent/manifest.hpp"
#include "apps/agent/manifest_data.hpp"
#include "apps/shared/updater/updater_task.hpp"
#include "common/log.hpp"
#include "platform/shell/builder.hpp"
#include "platform/shell/start_failure.hpp"

#include <malloc.h>

#include <cstdlib>

namespace kavro::agent {
namespace {

using SettingsSlot = std::shared_ptr<std::optional<updater::UpdaterSettings>>;

// The updater plugin reads its settings from the manifest's "updater" entry.
shell::Plugin updater_plugin(SettingsSlot slot) {
  return {"updater",
          [slot](const AppHandlePtr&, const nlohmann::ordered_json& entry) -> Result<void> {
            auto settings = updater::settings_from_json(entry.dump());
            if (!settings) return Error(settings.error()).context("reading the updater settings");
            *slot = std::move(*settings);
            return {};
          }};
}

// glibc gives each thread that allocates an arena of its own, and the web
// engine's renderer runs dozens of threads (WebRTC, media, compositing).
// Over remote sessions those arenas kept ever more pages: about 33 MB more
// than two arenas hold at the start, and some 80-100 KB more after every
// session. The engine's processes inherit the limit from our environment;
// one the user set is kept.
void limit_malloc_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX")) return;
  ::setenv("MALLOC_ARENA_MAX", "2", 1);
  mallopt(M_ARENA_MAX, 2);
}

void init_log() {
  try {
    kavro::log::init(kavro::log::options_from_environment());
  } catch (...) {
    // The program runs on without its log rather than not at all.
  }
}

}  // namespace

Result<void> setup(AppHandlePtr app, std::shared_ptr<const std::atomic<bool>> busy,
                   const std::optional<updater::UpdaterSettings>& settings) {
  if (settings) updater::start_updater(std::move(app), std::move(busy), *settings);
  return {};
}

void run() {
  init_log();
  limit_malloc_arenas();
  auto agent = std::make_shared<Agent>();

  shell::Builder builder;
  builder.manage(agent);
  auto updater_settings = std::make_shared<std::optional<updater::UpdaterSettings>>();
  builder.plugin(updater_plugin(updater_settings));
  builder.invoke_handler(invoke_handler);
  builder.on_page_load([agent](AppHandlePtr) { return page_started(agent); });
  builder.setup([agent, updater_settings](AppHandlePtr app) mutable -> Result<void> {
    // The busy flag keeps the Agent alive for the updater; this step lets go of its own.
    std::shared_ptr<const std::atomic<bool>> busy(agent, &agent->busy);
    agent.reset();
    return setup(std::move(app), std::move(busy), *updater_settings);
  });

  auto assets = embedded_assets();
  auto context = context_or_exit(assets);

  auto error = std::move(builder).run(std::move(context));
  shell::exit_start_failure(product_name, error.render());
}

}  // namespace kavro::agent
