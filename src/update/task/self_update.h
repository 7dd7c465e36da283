#pragma once
// The self-update facility as the update task and the install request use it: obtain an
// updater, check and download through it, and install a downloaded package.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "shell/application.h"
#include "update/bundle/bundle_replace.h"
#include "update/contract/updater.h"

namespace qel::update {

// One updater, obtained for one cycle.
class UpdateClient {
public:
    virtual ~UpdateClient() = default;
    // The calling task's thread; blocks on the network. No newer version, the announced
    // update, or an error with the text that the update log shows.
    virtual std::expected<std::optional<UpdateInfo>, Error> check() = 0;
    // The calling task's thread; blocks on the network. The package, only once its signature
    // has been verified; or an error (transport, HTTP status, signature).
    virtual std::expected<std::vector<std::uint8_t>, Error> download(const UpdateInfo& update) = 0;
};

// What the update task and the install request need of the self-update facility. Tests
// supply their own.
class UpdateProvider {
public:
    virtual ~UpdateProvider() = default;
    // Any thread. A fresh updater from the compiled-in settings, or an error (for instance
    // when the settings name no endpoint).
    virtual std::expected<std::unique_ptr<UpdateClient>, Error> updater() = 0;
    // The watcher's thread; blocks until the bundle has been replaced or the attempt undone.
    // Verifies `package` once more, then replaces the application bundle with its content.
    virtual std::expected<void, Error> install(const UpdateInfo& update,
                                               std::span<const std::uint8_t> package) = 0;
};

// The facility's operations on the update service and the bundle, with settings made afresh
// for every updater, so that each cycle sees a setting that cannot be used as its failure.
class ServiceUpdateProvider : public UpdateProvider {
public:
    using SettingsSource = std::function<std::expected<UpdaterSettings, Error>()>;
    explicit ServiceUpdateProvider(SettingsSource settings, ReplaceOptions replace = {})
        : m_settings(std::move(settings)), m_replace(std::move(replace)) {}

    std::expected<std::unique_ptr<UpdateClient>, Error> updater() override;
    std::expected<void, Error> install(const UpdateInfo& update,
                                       std::span<const std::uint8_t> package) override;

private:
    SettingsSource m_settings;
    ReplaceOptions m_replace;
};

// The self-update facility, registered fourth. Its settings are the configuration's
// "updater" object, the application's version, the extra CA file and the running
// executable; nothing is set in code.
class SelfUpdateFacility : public shell::Facility, public UpdateProvider {
public:
    std::string_view name() const override { return "updater"; }
    // Main thread, while the application is built. Does not fail: a setting that cannot be
    // used fails each cycle with its message, and never the start.
    std::expected<void, Error> initialise(const shell::AppHandle& app) override;

    // Any thread, once initialised.
    std::expected<std::unique_ptr<UpdateClient>, Error> updater() override;
    std::expected<void, Error> install(const UpdateInfo& update,
                                       std::span<const std::uint8_t> package) override;

private:
    std::unique_ptr<ServiceUpdateProvider> m_provider;
};

}  // namespace qel::update
