/*
 * Carries an update from the check to the installed bundle, using the network updater, the cache
 * folders and the bundle installers. updater() builds a client with fresh settings; its download()
 * tries the small update first, then the whole package, and leaves the result in the release's
 * folder. That result is either a folder with a DeltaDownload or the path of a package file, and
 * restore() and install() choose their way by this difference. The facility at the end supplies
 * settings and cache and forwards calls, so initialise() has to come before the others.
 */
#include "update/task/self_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "config/app_context.h"
#include "shell/path_resolver.h"
#include "update/bundle/bundle_install.h"
#include "update/contract/delta_download.h"
#include "update/delta/delta_update.h"
#include "update/task/install_identity.h"

namespace qel::update {

namespace {

// One updater with its own settings and stop token, made anew for each cycle. The cache is a copy,
// but it holds just a path, so it works on the same folders as the provider's.
class ServiceClient : public UpdateClient {
public:
    ServiceClient(Updater updater, UpdateCache cache)
        : m_updater(std::move(updater)), m_cache(std::move(cache)) {}

    std::expected<CheckOutcome, Error> check(CheckKind kind) override {
        return m_updater.check(kind);
    }

    // Every download goes into the release's folder of the updates cache, never whole into
    // memory. A release with an index is had by its small update where it can be: only what
    // the installed bundle lacks is downloaded. Any failure of that falls back to the full
    // package, its cause on one line. The hooks hear of the bytes of both: a fallback's package
    // counts on from what the small update fetched.
    std::expected<Download, Error> download(const UpdateInfo& update,
                                            const DownloadHooks& hooks) override {
        auto folder = m_cache.open_release(update.version);
        auto folder_path = m_cache.release_path(update.version);
        if (!folder || !folder_path) {
            return std::unexpected(folder ? folder_path.error() : folder.error());
        }
        Download download;
        const std::string prefix = "[qel] update " + update.version + ": ";
        std::uint64_t fetched = 0;
        // Asked once, before the first large request: a fallback after a start goes on.
        bool asked = false;
        auto may_start = [&](std::uint64_t bytes) {
            // exchange() sets the flag whatever the answer, so the hook is asked once and a later
            // question gets a yes. A refusal must therefore end download() at once, or the next
            // question would let the download through.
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
                {*update.index_url, *update.index_signature, update.pubkey, update.version,
                 folder->get()},
                update.bundle_path,
                [&](const std::string& url, std::uint64_t limit, DownloadKind kind) {
                    auto body = m_updater.fetch(url, limit, kind);
                    if (body) {
                        fetched += body->size();
                    }
                    return body;
                },
                [&](const std::string& url, std::uint64_t limit, DownloadKind kind,
                    const std::string& name) -> std::expected<std::uint64_t, Error> {
                    const std::uint64_t before = fetched;
                    auto stored =
                        m_updater.fetch_file(url, limit, kind, folder->get(), name,
                                             [&](std::uint64_t have, std::optional<std::uint64_t>) {
                                                 // The count is that of the whole file so far, so it
                                                 // is set on top of the earlier bytes, not added.
                                                 // With 2,000 fetched before and 500, then 900 here,
                                                 // fetched becomes 2,500, then 2,900.
                                                 fetched = before + have;
                                                 if (planned) {
                                                     report(*planned);
                                                 }
                                             });
                    if (!stored) {
                        return std::unexpected(stored.error());
                    }
                    return stored->size;
                },
                {.log = [&](std::string_view line) { download.notes.emplace_back(line); },
                 .proceed =
                     [&](const DeltaPlan& plan) {
                         // The plan counts what is still to come, so the bytes already fetched are
                         // added: 2,000 fetched and 50,000 planned make a total of 52,000.
                         planned = fetched + plan.download_bytes;
                         // With nothing to fetch, no question is asked, which leaves it open for
                         // the full package should the small update still fail.
                         return plan.fetches.empty() || may_start(plan.download_bytes);
                     }});
            // Looked at before the result: a refused start must not be taken for a failure that
            // leads on to the full package.
            if (download.deferred) {
                return download;
            }
            if (delta) {
                // Where every piece was already in the folder, no file callback has run and this
                // is the first report the hook gets. ProgressNotices::complete() sends nothing
                // without one.
                report(fetched);
                download.notes.push_back(prefix + describe(*delta));
                // For a small update this is the folder itself, not a package in it; restore()
                // holds a record to the same rule.
                download.file = *folder_path;
                // Moved only after describe() above has read it.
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
        // The package's size: the manifest's when it states one, else the response's, judged
        // once its head has come.
        const std::optional<std::uint64_t> size = update.package_size;
        if (size && !may_start(*size)) {
            return download;
        }
        const std::uint64_t before = fetched;
        auto stored = m_updater.download(
            update, folder->get(), std::string(PACKAGE_FILE),
            [&](std::uint64_t have, std::optional<std::uint64_t> length) {
                fetched = before + have;
                // 0: the size is not known.
                const auto total = length ? length : size;
                // Both figures include what a failed small update fetched: after 3,000 bytes,
                // 4,000 of a 10,000-byte package are told as 7,000 of 13,000. With the earlier
                // bytes missing from the total, the count could pass it.
                report(total ? before + *total : 0);
            },
            [&](std::optional<std::uint64_t> length) { return !length || may_start(*length); });
        // As above, a deferral is looked at before the error, so that it is not reported as a
        // failed download.
        if (download.deferred) {
            return download;
        }
        if (!stored) {
            return std::unexpected(std::move(stored.error()));
        }
        download.file = *folder_path / PACKAGE_FILE;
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
    UpdateCache m_cache;
};

// The package file at `path`, opened for reading without following a link.
std::expected<shell::UniqueFd, Error> open_package(const std::filesystem::path& path) {
    shell::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info{};
    if (!file.valid() || ::fstat(file.get(), &info) != 0) {
        return std::unexpected(Error("cannot read the downloaded package " + path.native() + ": " +
                                     std::generic_category().message(errno)));
    }
    // O_NOFOLLOW refuses a link, but a folder would still open, so the type is asked of the open
    // descriptor that the callers go on to read.
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(
            Error("cannot read the downloaded package " + path.native() + ": not a file"));
    }
    return file;
}

}  // namespace

std::expected<std::unique_ptr<UpdateClient>, Error> ServiceUpdateProvider::updater(
    std::stop_token stop) {
    auto settings = m_settings();
    if (!settings) {
        return std::unexpected(std::move(settings.error()));
    }
    // Has to be set before the settings are moved into the updater.
    settings->http.stop = std::move(stop);
    auto updater = Updater::create(std::move(*settings));
    if (!updater) {
        return std::unexpected(std::move(updater.error()));
    }
    return std::make_unique<ServiceClient>(std::move(*updater), m_cache);
}

void ServiceUpdateProvider::keep_only(std::optional<std::string_view> version) {
    m_cache.keep_only(version);
}

// Checks the version, then the place in the cache, and only then the signature or the pieces, so a
// record that is out of date costs no reading of a package.
std::expected<PendingUpdate, Error> ServiceUpdateProvider::restore(const PendingRecord& record) {
    auto settings = m_settings();
    if (!settings) {
        return std::unexpected(std::move(settings.error()));
    }
    auto version = semver::Version::parse(record.update.version);
    if (!version || !semver::is_newer(*version, settings->current_version)) {
        return std::unexpected(Error("it is not newer than the running version"));
    }
    auto bundle = bundle_path_for(settings->executable_path);
    auto folder_path = m_cache.release_path(record.update.version);
    if (!bundle || !folder_path) {
        return std::unexpected(bundle ? folder_path.error() : bundle.error());
    }
    PendingUpdate pending{record.update, record.file, nullptr};
    UpdateInfo& update = pending.update;
    // The key, the signed-version rule, the headers and the paths come from the present settings,
    // whatever the record holds. describe_pending() does not write them, and an application that
    // has moved needs its present bundle path.
    update.pubkey = settings->pubkey;
    update.require_signed_version = settings->require_signed_version;
    update.headers = settings->headers;
    update.bundle_path = *bundle;
    update.current_version = settings->current_version.to_string();
    // Only what this cache holds is read, whatever the record names.
    if (record.file != (record.small ? *folder_path : *folder_path / PACKAGE_FILE)) {
        return std::unexpected(Error("it is not in " + m_cache.path().native()));
    }
    if (!record.small) {
        auto file = open_package(record.file);
        if (!file) {
            return std::unexpected(file.error());
        }
        if (auto verified = Updater::verify_file(file->get(), update); !verified) {
            // Neither offered nor continued: the next download starts afresh.
            m_cache.keep_only(std::nullopt);
            return std::unexpected(verified.error());
        }
        return pending;
    }
    if (!update.index_url || !update.index_signature) {
        return std::unexpected(Error("its small update names no index"));
    }
    // Makes the folder where it has gone, so a lost one shows up below as pieces that are not
    // kept.
    auto folder = m_cache.open_release(update.version);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    // Checked again from what is in the folder alone: nothing is fetched.
    const auto none = [](auto&&...) -> std::expected<std::vector<std::uint8_t>, Error> {
        return std::unexpected(Error("not all of it is kept"));
    };
    const auto no_file = [](auto&&...) -> std::expected<std::uint64_t, Error> {
        return std::unexpected(Error("not all of it is kept"));
    };
    auto delta = download_delta(
        {*update.index_url, *update.index_signature, update.pubkey, update.version, folder->get()},
        update.bundle_path, none, no_file, {});
    if (!delta) {
        return std::unexpected(delta.error());
    }
    pending.delta = std::make_shared<const DeltaDownload>(std::move(*delta));
    return pending;
}

std::expected<void, Error> ServiceUpdateProvider::install(
    const PendingUpdate& pending, const std::function<void(std::string_view)>& log) {
    const UpdateInfo& update = pending.update;
    if (pending.delta) {
        auto installed = install_delta(*pending.delta, update.pubkey, update.version,
                                       update.bundle_path, m_replace);
        // Only DELTA_MISMATCH leads on to the full package; success and other errors go back to
        // the caller as they are. The message text is what is compared, so install_delta has to
        // return exactly that message for the fallback to start.
        if (installed || installed.error().message != DELTA_MISMATCH) {
            return installed;
        }
        // Nothing has changed on disk: the full package is the way on, without the user.
        log("[qel] update " + update.version +
            ": the small update cannot be assembled, downloading the whole package instead: " +
            installed.error().detail);
        // A pending update carries no client, so one is made here from the settings as they are
        // now.
        auto settings = m_settings();
        if (!settings) {
            return std::unexpected(std::move(settings.error()));
        }
        auto service = Updater::create(std::move(*settings));
        auto folder = m_cache.open_release(update.version);
        if (!service || !folder) {
            return std::unexpected(service ? folder.error() : service.error());
        }
        // The empty callback means that no progress is told, and no question about the size is
        // passed along.
        auto stored = service->download(update, folder->get(), std::string(PACKAGE_FILE), {});
        if (!stored) {
            return std::unexpected(stored.error());
        }
        // The pending file is the release's folder on this branch, since a delta is set; without
        // one, below, it is the package itself.
        return install_package(update, pending.file / PACKAGE_FILE);
    }
    return install_package(update, pending.file);
}

// Serves both the plain package and the fallback. The package goes on as an open descriptor
// together with its signature data, so the installer is given the file opened here, not a path to
// look up again.
std::expected<void, Error> ServiceUpdateProvider::install_package(
    const UpdateInfo& update, const std::filesystem::path& package) {
    const SignatureCheck signature{
        .signature_text = update.signature,
        .pubkey = update.pubkey,
        .announced_version = update.version,
        .require_signed_version = update.require_signed_version,
    };
    auto file = open_package(package);
    if (!file) {
        return std::unexpected(file.error());
    }
    return install_bundle_file(file->get(), signature, update.bundle_path, m_replace);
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
    // The one HTTP setting made here; the stop token is added by ServiceUpdateProvider::updater()
    // for each client.
    settings.http.ca_file = config.update_ca_file;
    return settings;
}

UpdaterSettings with_installation(UpdaterSettings settings, const std::filesystem::path& data_dir) {
    if (data_dir.empty()) {
        return settings;
    }
    settings.channel = update_channel(data_dir, settings.channel);
    // Without an id the field stays as it came in, and the check goes on.
    if (auto id = install_id(data_dir)) {
        settings.install_id = std::move(*id);
    }
    return settings;
}

std::expected<void, Error> SelfUpdateFacility::initialise(const shell::AppHandle& app) {
    std::filesystem::path data_dir;
    // A folder that cannot be had leaves its path empty. with_installation() then returns the
    // settings unchanged.
    if (auto folder = app.paths().data_dir()) {
        data_dir = *folder;
    }
    std::filesystem::path cache;
    if (auto folder = app.paths().cache_dir()) {
        cache = *folder / "updates";
    }
    // The configuration is copied into the source once; each call then works on its own copy, so
    // the channel and id read for one check do not carry over to the next.
    m_provider = std::make_unique<ServiceUpdateProvider>(
        [settings = updater_settings(app.context(), app.paths().launch_executable()),
         data_dir]() -> std::expected<UpdaterSettings, Error> {
            // Read at every check: the backend may have chosen another channel meanwhile.
            return with_installation(settings, data_dir);
        },
        UpdateCache(cache));
    return {};
}

std::expected<std::unique_ptr<UpdateClient>, Error> SelfUpdateFacility::updater(
    std::stop_token stop) {
    // The provider exists only from initialise() on. An earlier call is an error here, in
    // restore() and in install(), while keep_only() has no error to return and does nothing.
    if (!m_provider) {
        return std::unexpected(Error("the self-update facility has not been initialised"));
    }
    return m_provider->updater(std::move(stop));
}

std::expected<PendingUpdate, Error> SelfUpdateFacility::restore(const PendingRecord& record) {
    if (!m_provider) {
        return std::unexpected(Error("the self-update facility has not been initialised"));
    }
    return m_provider->restore(record);
}

void SelfUpdateFacility::keep_only(std::optional<std::string_view> version) {
    if (m_provider) {
        m_provider->keep_only(version);
    }
}

std::expected<void, Error> SelfUpdateFacility::install(
    const PendingUpdate& pending, const std::function<void(std::string_view)>& log) {
    if (!m_provider) {
        return std::unexpected(Error("the self-update facility has not been initialised"));
    }
    return m_provider->install(pending, log);
}

}  // namespace qel::update
