/*
 * Runs the client's own update code against a release, so that the release tool sees what a client
 * would. run_client_cycle asks an endpoint for an offer and downloads its package; read_offer gets
 * an Offer from manifest text alone; verify_offer checks a package against an Offer.
 * run_small_update also starts from an Offer and rebuilds the new bundle from an installed one
 * plus downloaded pieces, taken from the network or a local store. The remaining functions mostly
 * pass manifests, dates and URLs through the client's parsers. Downloads land in temporary folders
 * that go on return, and no state is kept between calls.
 */
#include "release/client_view.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "config/app_context.h"
#include "release/bundle_contents.h"
#include "shell/os/posix_fd.h"
#include "swap/bundle_assemble.h"
#include "swap/bundle_swap.h"
#include "update/contract/delta_download.h"
#include "update/contract/http_client.h"
#include "update/contract/manifest.h"
#include "update/contract/rollout.h"
#include "update/contract/updater.h"
#include "update/delta/delta_update.h"
#include "update/signature/minisign.h"

namespace qel::release {
namespace {

// The update target and architecture that this build's clients send and look up.
update::UpdaterSettings compiled_client() {
    update::UpdaterSettings updater;
    updater.target = config::compiled_build_values().update_target;
    updater.arch = config::compiled_build_values().update_arch;
    return updater;
}

// A client's settings for one endpoint. The bundle path is needed to create an updater but
// nothing here installs, so any absolute executable path serves.
update::UpdaterSettings updater_settings(const ClientSettings& settings) {
    update::UpdaterSettings updater = compiled_client();
    updater.endpoints = {settings.endpoint};
    updater.pubkey = settings.pubkey;
    updater.current_version = settings.current_version;
    updater.executable_path = "/opt/qel-ai/qel-ai-desktop";
    updater.http.ca_file = settings.ca_file;
    return updater;
}

// The index fields are carried over as they are, problem included, so that run_small_update can
// say why an offer has no usable index.
Offer offer_from(const update::UpdateInfo& info) {
    return Offer{.version = info.version,
                 .url = info.download_url,
                 .signature = info.signature,
                 .package_size = info.package_size,
                 .index_url = info.index_url,
                 .index_signature = info.index_signature,
                 .index_problem = info.index_problem,
                 .manifest = info.raw_json};
}

// The store's file that stands in for `url`: the index at the index's URL, and what lies
// beside its folder, files/<name> and patches/<name>, as a client resolves them.
std::expected<std::vector<std::uint8_t>, Error> fetch_from_store(const std::filesystem::path& store,
                                                                 std::string_view index_url,
                                                                 const std::string& url,
                                                                 std::uint64_t limit) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned.
    const auto last = [](std::string_view text) { return text.substr(text.rfind('/') + 1); };
    std::filesystem::path file;
    if (url == index_url) {
        file = store / "index" / last(url);
    } else {
        // For a URL ending in /rel/files/ab12, folder ends in /rel/files, its last part is files,
        // and the file read is files/ab12 in the store. Only the last two parts of the URL count;
        // the host and the folders above them are ignored.
        const std::string_view folder = std::string_view(url).substr(0, url.rfind('/'));
        if (last(folder) != "files" && last(folder) != "patches") {
            return std::unexpected(Error("Download request failed with status: 404 Not Found"));
        }
        file = store / last(folder) / last(url);
    }
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) {
        return std::unexpected(Error("Download request failed with status: 404 Not Found (" +
                                     file.string() + " is not in the store)"));
    }
    // The size on disk is held against the limit before anything is read into memory. If the size
    // cannot be read, file_size gives the largest possible value, which exceeds any smaller limit.
    if (std::filesystem::file_size(file, error) > limit) {
        return std::unexpected(
            Error("the body of " + url + " is larger than " + std::to_string(limit) + " bytes"));
    }
    return read_file_bytes(file);
}

// A new private folder in the temporary folder, removed with what it holds when it goes, and a
// descriptor of it.
struct ScratchFolder {
    // Members are destroyed in reverse order, so the descriptor is closed before the folder is
    // removed.
    update::TempFolder folder;
    shell::UniqueFd fd;
};

std::expected<ScratchFolder, Error> scratch_folder(std::string_view prefix) {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    const shell::UniqueFd base_folder(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // When no temporary folder can be determined, base is empty and the open fails as well; the
    // message then gives the first cause and not the later errno.
    if (error || !base_folder.valid()) {
        return std::unexpected(Error("cannot open " + base.string() + ": " +
                                     (error ? error.message() : std::strerror(errno))));
    }
    auto made = update::TempFolder::create(base_folder.get(), base, prefix);
    if (!made) {
        return std::unexpected(made.error());
    }
    // The folder is opened by name relative to its base, and O_NOFOLLOW makes this fail if that
    // name has become a symbolic link since it was created.
    shell::UniqueFd fd(::openat(made->base(), made->name().c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        return std::unexpected(
            Error("cannot open " + made->path().string() + ": " + std::strerror(errno)));
    }
    return ScratchFolder{std::move(*made), std::move(fd)};
}

// The offer's package downloaded as the client downloads it, into a private file of a
// temporary folder (removed afterwards), and read back for the checks of what it holds.
std::expected<std::vector<std::uint8_t>, Error> download_package(const update::Updater& updater,
                                                                 const update::UpdateInfo& offer) {
    auto scratch = scratch_folder("qel-ai-release-package-");
    if (!scratch) {
        return std::unexpected(scratch.error());
    }
    if (auto stored = updater.download(offer, scratch->fd.get(), "package", {}); !stored) {
        return std::unexpected(stored.error());
    }
    // The bytes are in memory before scratch goes out of scope and takes the file with it.
    return read_file_bytes(scratch->folder.path() / "package");
}

}  // namespace

// Goes through a whole small update in scratch folders: download the index and pieces, assemble a
// fresh tree from them and the installed bundle, check that tree, then add up the downloads. The
// first step that fails ends the call with its error.
std::expected<SmallUpdate, Error> run_small_update(
    const Offer& offer, const ClientSettings& settings, const std::filesystem::path& installed,
    const std::optional<std::filesystem::path>& store,
    const std::function<void(std::string_view)>& log) {
    // Both values are dereferenced further down without another check. A recorded index_problem is
    // more exact than the general message and takes its place.
    if (!offer.index_url || !offer.index_signature) {
        return std::unexpected(Error(offer.index_problem.empty()
                                         ? "the manifest's platform entry names no index"
                                         : offer.index_problem));
    }
    // Made only when there is no store, so a run from a store does not create an updater from the
    // settings. The lambda below dereferences it in just the other case.
    std::optional<update::Updater> updater;
    if (!store) {
        auto made = update::Updater::create(updater_settings(settings));
        if (!made) {
            return std::unexpected(made.error());
        }
        updater.emplace(std::move(*made));
    }
    // Captures locals by reference, so it must not be used after this call returns. The store
    // branch ignores the kind of download but keeps to the same limit.
    const update::Fetcher fetch = [&](const std::string& url, std::uint64_t limit,
                                      update::DownloadKind kind) {
        return store ? fetch_from_store(*store, *offer.index_url, url, limit)
                     : updater->fetch(url, limit, kind);
    };
    // Downloaded and assembled as the client does it, beside nothing the client has: in
    // temporary folders that go afterwards.
    const shell::UniqueFd installed_folder(
        ::open(installed.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!installed_folder.valid()) {
        return std::unexpected(
            Error("cannot open " + installed.string() + ": " + std::strerror(errno)));
    }
    auto downloads = scratch_folder("qel-ai-release-pieces-");
    if (!downloads) {
        return std::unexpected(downloads.error());
    }
    // A borrowed descriptor number: it stays open only as long as downloads does, so downloads has
    // to stay in scope while the pieces are in use.
    const int pieces = downloads->fd.get();
    // The fetcher is handed over twice: as it is, and wrapped by store_fetched together with the
    // folder for the pieces.
    auto delta = update::download_delta(
        {*offer.index_url, *offer.index_signature, settings.pubkey, offer.version, pieces},
        installed, fetch, update::store_fetched(fetch, pieces), {.log = log});
    if (!delta) {
        return std::unexpected(delta.error());
    }

    // A second folder keeps the downloaded pieces out of the tree that is checked below.
    auto scratch = scratch_folder("qel-ai-release-small-");
    if (!scratch) {
        return std::unexpected(scratch.error());
    }
    const int fresh = scratch->fd.get();
    if (auto assembled = update::assemble_bundle(*delta, installed_folder.get(), fresh);
        !assembled) {
        return std::unexpected(assembled.error());
    }
    // The figures below are returned only once the assembled tree has passed this check against
    // the index, so a run that yields a wrong tree gives an error and no sizes.
    if (auto proven = update::check_tree(delta->index, fresh, update::ContentCheck::Hashes);
        !proven) {
        return std::unexpected(proven.error());
    }
    SmallUpdate result{.downloaded_bytes = delta->downloaded_bytes,
                       .index_bytes = delta->index_text.size(),
                       .copied_files = delta->copied_files,
                       .patched_files = delta->patched_files,
                       .fetched_files = delta->fetched_files,
                       .entries = delta->index.entries.size()};
    // Splits the download by kind: a piece of 300 bytes with patch_from set adds to patch_bytes,
    // one of 5000 bytes without it to object_bytes.
    for (const auto& [sha256, piece] : delta->pieces) {
        (piece.patch_from ? result.patch_bytes : result.object_bytes) += piece.size;
    }
    return result;
}

std::vector<std::string> client_platform_keys() {
    return compiled_client().platform_keys();
}

// Has three outcomes. No offer is a success with an empty Cycle; a failure before an offer is
// known carries std::nullopt; a failed download carries the offer, so that the caller can still
// tell which release it was about.
std::expected<Cycle, CycleFailure> run_client_cycle(const ClientSettings& settings) {
    auto updater = update::Updater::create(updater_settings(settings));
    if (!updater) {
        return std::unexpected(CycleFailure{updater.error(), std::nullopt});
    }
    // As a check the user asked for: the release is verified whatever share its rollout reaches.
    auto checked = updater->check(update::CheckKind::Manual);
    if (!checked) {
        return std::unexpected(CycleFailure{checked.error(), std::nullopt});
    }
    if (!checked->offer) {
        return Cycle{};
    }
    auto package = download_package(*updater, *checked->offer);
    if (!package) {
        return std::unexpected(CycleFailure{package.error(), offer_from(*checked->offer)});
    }
    return Cycle{offer_from(*checked->offer), std::move(*package)};
}

// Decides on manifest text already at hand, without a request or a download. The current version
// has to be set here because compiled_client fills in only the target and architecture.
std::expected<std::optional<Offer>, Error> read_offer(std::string_view manifest_text,
                                                      const semver::Version& current) {
    update::UpdaterSettings client = compiled_client();
    client.current_version = current;
    auto manifest = update::read_manifest(manifest_text, client.platform_keys());
    if (!manifest) {
        return std::unexpected(Error(manifest.error().message));
    }
    // Uses the same kind of check as run_client_cycle, so the rollout's share does not hide the
    // offer here either.
    auto offer = update::decide_offer(std::move(*manifest), client, update::CheckKind::Manual);
    if (!offer) {
        return std::unexpected(std::move(offer.error()));
    }
    // Having nothing to offer is an answer and not an error: the caller gets a success that holds
    // an empty optional.
    if (!offer->offer) {
        return std::nullopt;
    }
    return offer_from(*offer->offer);
}

std::expected<void, Error> verify_offer(std::span<const std::uint8_t> package, const Offer& offer,
                                        std::string_view pubkey) {
    // The size is optional in a manifest. Without one the result rests on verify_update alone;
    // with one, a mismatch is reported before the signature is looked at.
    if (offer.package_size) {
        if (auto sized = update::check_download_size(package, *offer.package_size, ""); !sized) {
            return sized;
        }
    }
    return update::verify_update({.package = package,
                                  .signature_text = offer.signature,
                                  .pubkey = pubkey,
                                  .announced_version = offer.version,
                                  .require_signed_version = true});
}

// Gives the manifest as raw JSON, before the client's reader interprets it. A bad URL, a failed
// transfer, a status other than 200 and a body that is not JSON all give std::nullopt, so a caller
// cannot tell them apart.
std::optional<nlohmann::json> fetch_manifest(const ClientSettings& settings) {
    auto url = update::endpoint_url(settings.endpoint, updater_settings(settings));
    if (!url) {
        return std::nullopt;
    }
    update::HttpSettings http;
    http.ca_file = settings.ca_file;
    http.max_body_bytes = update::MAX_MANIFEST_BYTES;
    std::string body;
    // The head callback returns true whatever the status is; the status is judged only after the
    // call, before the body is parsed.
    auto head = update::HttpClient(http).get(
        *url, {{"Accept", "application/json"}},
        [](const update::HttpResponseHead&) { return true; },
        [&](std::span<const std::uint8_t> chunk) { body.append(chunk.begin(), chunk.end()); });
    if (!head || head->status != 200) {
        return std::nullopt;
    }
    // With exceptions turned off, nlohmann::json marks a malformed body as discarded instead of
    // throwing.
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded()) {
        return std::nullopt;
    }
    return json;
}

std::expected<void, Error> check_https_url(std::string_view text) {
    auto url = update::parse_absolute_url(text);
    if (!url) {
        return std::unexpected(url.error());
    }
    if (url->scheme() != "https") {
        // The message says only "it", so the caller has to name the URL that was checked.
        return std::unexpected(Error("it does not use https"));
    }
    return {};
}

std::expected<void, Error> check_date(std::string_view text) {
    return update::check_rfc3339(text);
}

// Both steps are needed: read_manifest can accept a text whose rollout is still malformed, and
// that shows only when read_rollout goes through the raw JSON.
std::expected<void, Error> check_client_reads(std::string_view text) {
    auto read = update::read_manifest(text, client_platform_keys());
    if (!read) {
        return std::unexpected(Error(read.error().message));
    }
    if (auto rollout = update::read_rollout(read->raw); !rollout) {
        return std::unexpected(rollout.error());
    }
    return {};
}

std::expected<RolloutReach, Error> rollout_reach(const nlohmann::json& manifest,
                                                 std::chrono::sys_seconds now) {
    auto rollout = update::read_rollout(manifest);
    if (!rollout) {
        return std::unexpected(rollout.error());
    }
    RolloutReach reach;
    reach.halted = rollout->halted;
    reach.scheduled = !rollout->steps.empty();
    // rollout_share gives a fraction, so 0.25 becomes 25, while a step's percent is already a
    // percentage and is copied as it is.
    reach.percent = 100 * update::rollout_share(*rollout, now);
    // Takes the first step later than now, which is the soonest one as long as the steps are in
    // time order. With steps at 10:00 and 12:00 and now at 10:00, the next is 12:00, since a step
    // due exactly now does not count. After the last step the next fields stay as they were.
    for (const update::RolloutStep& step : rollout->steps) {
        if (step.at > now) {
            reach.next_percent = step.percent;
            reach.next_at = update::format_rfc3339(step.at);
            break;
        }
    }
    return reach;
}

std::expected<std::chrono::sys_seconds, Error> read_rfc3339(std::string_view text) {
    return update::parse_rfc3339(text);
}

std::string write_rfc3339(std::chrono::sys_seconds time) {
    return update::format_rfc3339(time);
}

}  // namespace qel::release
