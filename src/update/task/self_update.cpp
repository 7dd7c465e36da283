#include "update/task/self_update.h"

#include "config/app_context.h"
#include "shell/path_resolver.h"
#include "update/bundle/bundle_install.h"

namespace qel::update {

namespace {

class ServiceClient : public UpdateClient {
public:
    explicit ServiceClient(Updater updater) : m_updater(std::move(updater)) {}

    std::expected<std::optional<UpdateInfo>, Error> check() override { return m_updater.check(); }

    std::expected<std::vector<std::uint8_t>, Error> download(const UpdateInfo& update) override {
        // No progress is shown or logged.
        return m_updater.download(update, {}, {});
    }

private:
    Updater m_updater;
};

}  // namespace

std::expected<std::unique_ptr<UpdateClient>, Error> ServiceUpdateProvider::updater(
    std::stop_token stop) {
    auto settings = m_settings();
    if (!settings) {
        return std::unexpected(std::move(settings.error()));
    }
    settings->http.stop = std::move(stop);
    auto updater = Updater::create(std::move(*settings));
    if (!updater) {
        return std::unexpected(std::move(updater.error()));
    }
    return std::make_unique<ServiceClient>(std::move(*updater));
}

std::expected<void, Error> ServiceUpdateProvider::install(const UpdateInfo& update,
                                                          std::span<const std::uint8_t> package) {
    const SignatureCheck signature{
        .signature_text = update.signature,
        .pubkey = update.pubkey,
        .announced_version = update.version,
        .require_signed_version = update.require_signed_version,
    };
    return install_bundle(package, signature, update.bundle_path, m_replace);
}

UpdaterSettings updater_settings(const config::AppContext& context,
                                 std::filesystem::path executable) {
    const config::AppConfig& config = context.config;
    UpdaterSettings settings;
    settings.endpoints = config.update_endpoints;
    settings.pubkey = config.update_pubkey;
    settings.require_signed_version = config.update_require_signed_version;
    settings.current_version = context.package.version;
    settings.target = config.update_target;
    settings.arch = config.update_arch;
    settings.executable_path = std::move(executable);
    settings.http.ca_file = config.update_ca_file;
    return settings;
}

std::expected<void, Error> SelfUpdateFacility::initialise(const shell::AppHandle& app) {
    m_provider = std::make_unique<ServiceUpdateProvider>(
        [settings = updater_settings(app.context(), app.paths().executable())]()
            -> std::expected<UpdaterSettings, Error> { return settings; });
    return {};
}

std::expected<std::unique_ptr<UpdateClient>, Error> SelfUpdateFacility::updater(
    std::stop_token stop) {
    if (!m_provider) {
        return std::unexpected(Error("the self-update facility has not been initialised"));
    }
    return m_provider->updater(std::move(stop));
}

std::expected<void, Error> SelfUpdateFacility::install(const UpdateInfo& update,
                                                       std::span<const std::uint8_t> package) {
    if (!m_provider) {
        return std::unexpected(Error("the self-update facility has not been initialised"));
    }
    return m_provider->install(update, package);
}

}  // namespace qel::update
