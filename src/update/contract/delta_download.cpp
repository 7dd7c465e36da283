#include "update/contract/delta_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "shell/os/posix_fd.h"
#include "url/url.h"

namespace qel::update {

namespace fs = std::filesystem;

namespace {

std::expected<std::string, Error> relative_url(std::string_view index_url, std::string relative) {
    const std::optional<Url> base = Url::parse(index_url);
    if (!base) {
        return std::unexpected(Error("the index URL " + std::string(index_url) + " is not a URL"));
    }
    const std::optional<Url> url = Url::parse(relative, &*base);
    if (!url) {
        return std::unexpected(Error("no URL for " + relative));
    }
    return url->href();
}

}  // namespace

std::expected<std::string, Error> object_url(std::string_view index_url, std::string_view sha256) {
    return relative_url(index_url, "../files/" + std::string(sha256) + ".zst");
}

std::expected<std::string, Error> patch_url(std::string_view index_url, std::string_view from,
                                            std::string_view to) {
    return relative_url(index_url,
                        "../patches/" + std::string(from) + "-" + std::string(to) + ".zst");
}

std::expected<DeltaDownload, Error> download_delta(
    const DeltaSource& source, const fs::path& installed_path, const Fetcher& fetch,
    const std::function<void(std::string_view)>& log,
    const std::function<bool(std::uint64_t bytes)>& may_fetch) {
    auto index_bytes = fetch(source.index_url, MAX_INDEX_BYTES, DownloadKind::Index);
    if (!index_bytes) {
        return std::unexpected(Error("the bundle index: " + index_bytes.error().message));
    }
    DeltaDownload delta;
    delta.index_text.assign(index_bytes->begin(), index_bytes->end());
    delta.index_signature = source.index_signature;
    delta.downloaded_bytes = index_bytes->size();
    auto index = verify_bundle_index(delta.index_text, source.index_signature, source.pubkey,
                                     source.version);
    if (!index) {
        return std::unexpected(index.error());
    }
    delta.index = std::move(*index);

    auto installed = read_installed_files(installed_path);
    if (!installed) {
        return std::unexpected(installed.error());
    }
    shell::UniqueFd installed_folder(
        ::open(installed_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!installed_folder.valid()) {
        return std::unexpected(Error("cannot read " + installed_path.native() + ": " +
                                     std::generic_category().message(errno)));
    }
    const DeltaPlan plan = plan_delta(delta.index, *installed);
    delta.copies = plan.copies;
    delta.copied_files = plan.copied_files;
    if (may_fetch && !plan.fetches.empty() && !may_fetch(plan.download_bytes)) {
        return std::unexpected(Error(std::string(DOWNLOAD_NOT_STARTED)));
    }

    for (const DeltaFetch& piece : plan.fetches) {
        if (piece.patch_from) {
            auto patched = [&]() -> std::expected<std::vector<std::uint8_t>, Error> {
                auto url = patch_url(source.index_url, *piece.patch_from, piece.sha256);
                if (!url) {
                    return std::unexpected(url.error());
                }
                auto patch = fetch(*url, *piece.patch_bytes, DownloadKind::Piece);
                if (!patch) {
                    return std::unexpected(patch.error());
                }
                delta.downloaded_bytes += patch->size();
                auto base = read_installed_content(installed_folder.get(),
                                                   delta.copies.at(*piece.patch_from));
                if (!base) {
                    return std::unexpected(base.error());
                }
                if (auto decoded =
                        decode_patch(*patch, *base, piece.path, piece.size, piece.sha256, {});
                    !decoded) {
                    return std::unexpected(decoded.error());
                }
                return patch;
            }();
            if (patched) {
                delta.pieces[piece.sha256] = {piece.patch_from, std::move(*patched)};
                ++delta.patched_files;
                continue;
            }
            log("[qel] update " + source.version + ": the patch to " + piece.path +
                " failed, downloading the whole file instead: " + patched.error().message);
        }
        auto url = object_url(source.index_url, piece.sha256);
        if (!url) {
            return std::unexpected(url.error());
        }
        auto object =
            fetch(*url, max_object_bytes(piece.size, piece.object_bytes), DownloadKind::Piece);
        if (!object) {
            return std::unexpected(Error(piece.path + ": " + object.error().message));
        }
        delta.downloaded_bytes += object->size();
        if (auto decoded = decode_object(*object, piece.path, piece.size, piece.sha256, {});
            !decoded) {
            return std::unexpected(decoded.error());
        }
        delta.pieces[piece.sha256] = {std::nullopt, std::move(*object)};
        ++delta.fetched_files;
    }
    return delta;
}

}  // namespace qel::update
