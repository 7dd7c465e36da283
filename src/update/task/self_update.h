#pragma once
// The self-update facility: the update task's UpdateProvider on the update service and the
// application bundle, with the compiled-in settings.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "config/app_context.h"
#include "shell/application.h"
#include "update/bundle/bundle_replace.h"
#include "update/contract/updater.h"
#include "update/task/update_cache.h"
#include "update/task/update_loop.h"

namespace qel::update {

// Any thread. The updater's settings from the compiled-in configuration's typed values: the
// endpoints, key, signed-version rule, extra CA file, update channel, target and architecture,
// with the running version and `executable`. Updater::create checks them and adds the User-Agent.
UpdaterSettings updater_settings(const config::AppContext& context,
                                 std::filesystem::path executable);

// Any thread. `settings` for one check of this installation: the channel the user chose and
// the install id, both kept in `data_dir` (the id is made there the first time). Without a
// data folder or an id: the build's channel, and on the schedule only releases out to everyone.
UpdaterSettings with_installation(UpdaterSettings settings, const std::filesystem::path& data_dir);

// The facility's operations on the update service and the bundle, with settings handed out
// afresh for every updater, so that each cycle sees a setting that cannot be used as its
// failure (and tests may change them between cycles).
class ServiceUpdateProvider : public UpdateProvider {
public:
    using SettingsSource = std::function<std::expected<UpdaterSettings, Error>()>;
    // Downloads are kept in `cache` until they are installed or no longer needed.
    ServiceUpdateProvider(SettingsSource settings, UpdateCache cache, ReplaceOptions replace = {})
        : m_settings(std::move(settings)),
          m_cache(std::move(cache)),
          m_replace(std::move(replace)) {}

    std::expected<std::unique_ptr<UpdateClient>, Error> updater(std::stop_token stop) override;
    // A small update that cannot be assembled falls back to the full package, downloaded then.
    std::expected<void, Error> install(const PendingUpdate& pending,
                                       const std::function<void(std::string_view)>& log) override;
    // A package kept in the cache is checked against its signature again; a small update's
    // index and pieces are checked again from its folder, and a piece missing there fails it.
    // Only a version newer than the running one, kept where this cache keeps it, is restored.
    std::expected<PendingUpdate, Error> restore(const PendingRecord& record) override;
    void keep_only(std::optional<std::string_view> version) override;

private:
    std::expected<void, Error> install_package(const UpdateInfo& update,
                                               const std::filesystem::path& package);

    SettingsSource m_settings;
    UpdateCache m_cache;
    ReplaceOptions m_replace;
};

// The self-update facility, registered fourth. Its settings are the configuration's typed
// updater values (updater_settings), read once when it is initialised, with the user's channel
// and the install id read from the data folder for each check; its downloads are kept in
// the "updates" folder of the user's cache folder (PathResolver::cache_dir).
class SelfUpdateFacility : public shell::Facility, public UpdateProvider {
public:
    std::string_view name() const override { return "updater"; }
    // Main thread, while the application is built. Does not fail: a setting that cannot be
    // used fails each cycle with its message, and never the start.
    std::expected<void, Error> initialise(const shell::AppHandle& app) override;

    // Any thread, once initialised.
    std::expected<std::unique_ptr<UpdateClient>, Error> updater(std::stop_token stop) override;
    std::expected<void, Error> install(const PendingUpdate& pending,
                                       const std::function<void(std::string_view)>& log) override;
    std::expected<PendingUpdate, Error> restore(const PendingRecord& record) override;
    void keep_only(std::optional<std::string_view> version) override;

private:
    std::unique_ptr<ServiceUpdateProvider> m_provider;
};

}  // namespace qel::update
