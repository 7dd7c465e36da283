#include "update/task/self_update.h"

#include <optional>
#include <utility>

#include "config/app_context.h"
#include "shell/path_resolver.h"
#include "update/bundle/bundle_install.h"
#include "update/contract/delta_download.h"
#include "update/delta/delta_update.h"
#include "update/task/install_identity.h"

namespace qel::update {

namespace {

class ServiceClient : public UpdateClient {
public:
    explicit ServiceClient(Updater updater) : m_updater(std::move(updater)) {}

    std::expected<CheckOutcome, Error> check(CheckKind kind) override {
        return m_updater.check(kind);
    }

    // A release with an index is had by its small update where it can be: only what the
    // installed bundle lacks is downloaded. Any failure of that falls back to the full package,
    // its cause on one line. The hooks hear of the bytes of both: a fallback's package counts
    // on from what the small update fetched.
    std::expected<Download, Error> download(const UpdateInfo& update,
                                            const DownloadHooks& hooks) override {
        Download download;
        const std::string prefix = "[qel] update " + update.version + ": ";
        std::uint64_t fetched = 0;
        // Asked once, before the first large request: a fallback after a start goes on.
        bool asked = false;
        auto may_start = [&](std::uint64_t bytes) {
            if (std::exchange(asked, true) || !hooks.may_start || hooks.may_start(bytes)) {
                return true;
            }
            download.deferred = bytes;
            return false;
        };
        auto report = [&](std::uint64_t total) {
            if (hooks.progress) {
                hooks.progress(fetched, total);
            }
        };
        if (update.index_url && update.index_signature) {
            // What the small update fetches in all: known once its index has been planned.
            std::optional<std::uint64_t> planned;
            auto delta = download_delta(
                {*update.index_url, *update.index_signature, update.pubkey, update.version},
                update.bundle_path,
                [&](const std::string& url, std::uint64_t limit, DownloadKind kind) {
                    auto body = m_updater.fetch(url, limit, kind);
                    if (body) {
                        fetched += body->size();
                        if (planned) {
                            report(*planned);
                        }
                    }
                    return body;
                },
                [&](std::string_view line) { download.notes.emplace_back(line); },
                [&](std::uint64_t bytes) {
                    planned = fetched + bytes;
                    return may_start(bytes);
                });
            if (download.deferred) {
                return download;
            }
            if (delta) {
                report(fetched);
                download.notes.push_back(prefix + describe(*delta));
                download.delta = std::make_shared<const DeltaDownload>(std::move(*delta));
                return download;
            }
            download.notes.push_back(prefix +
                                     "the small update failed, downloading the whole "
                                     "package instead: " +
                                     delta.error().message);
        } else if (!update.index_problem.empty()) {
            download.notes.push_back(prefix + "no small update: " + update.index_problem);
        }
        // The package's size: the manifest's when it states one, else the response's.
        if (update.package_size && !may_start(*update.package_size)) {
            return download;
        }
        const std::uint64_t before = fetched;
        auto package = m_updater.download(
            update,
            [&](std::size_t chunk, std::optional<std::uint64_t> length) {
                fetched += chunk;
                // 0: the size is not known.
                const auto size = length ? length : update.package_size;
                report(size ? before + *size : 0);
            },
            {},
            [&](std::optional<std::uint64_t> length) {
                return update.package_size || !length || may_start(*length);
            });
        if (download.deferred) {
            return download;
        }
        if (!package) {
            return std::unexpected(std::move(package.error()));
        }
        download.bytes = std::move(*package);
        return download;
    }

private:
    static std::string describe(const DeltaDownload& delta) {
        return "small update of " + std::to_string(delta.downloaded_bytes) +
               " bytes; of its files " + std::to_string(delta.copied_files) + " kept, " +
               std::to_string(delta.patched_files) + " patched, " +
               std::to_string(delta.fetched_files) + " downloaded";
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

std::expected<void, Error> ServiceUpdateProvider::install(
    const PendingUpdate& pending, const std::function<void(std::string_view)>& log) {
    const UpdateInfo& update = pending.update;
    if (pending.delta) {
        auto installed = install_delta(*pending.delta, update.pubkey, update.version,
                                       update.bundle_path, m_replace);
        if (installed || installed.error().message != DELTA_MISMATCH) {
            return installed;
        }
        // Nothing has changed on disk: the full package is the way on, without the user.
        log("[qel] update " + update.version +
            ": the small update cannot be assembled, downloading the whole package instead: " +
            installed.error().detail);
        auto settings = m_settings();
        if (!settings) {
            return std::unexpected(std::move(settings.error()));
        }
        auto service = Updater::create(std::move(*settings));
        if (!service) {
            return std::unexpected(std::move(service.error()));
        }
        auto package = service->download(update, {}, {});
        if (!package) {
            return std::unexpected(package.error());
        }
        return install_package(update, *package);
    }
    return install_package(update, pending.bytes);
}

std::expected<void, Error> ServiceUpdateProvider::install_package(
    const UpdateInfo& update, std::span<const std::uint8_t> package) {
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
    settings.channel = config.update_channel;
    settings.target = config.update_target;
    settings.arch = config.update_arch;
    settings.executable_path = std::move(executable);
    settings.http.ca_file = config.update_ca_file;
    return settings;
}

UpdaterSettings with_installation(UpdaterSettings settings, const std::filesystem::path& data_dir) {
    if (data_dir.empty()) {
        return settings;
    }
    settings.channel = update_channel(data_dir, settings.channel);
    if (auto id = install_id(data_dir)) {
        settings.install_id = std::move(*id);
    }
    return settings;
}

std::expected<void, Error> SelfUpdateFacility::initialise(const shell::AppHandle& app) {
    std::filesystem::path data_dir;
    if (auto folder = app.paths().data_dir()) {
        data_dir = *folder;
    }
    m_provider = std::make_unique<ServiceUpdateProvider>(
        [settings = updater_settings(app.context(), app.paths().launch_executable()),
         data_dir]() -> std::expected<UpdaterSettings, Error> {
            // Read at every check: the backend may have chosen another channel meanwhile.
            return with_installation(settings, data_dir);
        });
    return {};
}

std::expected<std::unique_ptr<UpdateClient>, Error> SelfUpdateFacility::updater(
    std::stop_token stop) {
    if (!m_provider) {
        return std::unexpected(Error("the self-update facility has not been initialised"));
    }
    return m_provider->updater(std::move(stop));
}

std::expected<void, Error> SelfUpdateFacility::install(
    const PendingUpdate& pending, const std::function<void(std::string_view)>& log) {
    if (!m_provider) {
        return std::unexpected(Error("the self-update facility has not been initialised"));
    }
    return m_provider->install(pending, log);
}

}  // namespace qel::update
