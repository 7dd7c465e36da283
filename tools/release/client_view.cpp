#include "release/client_view.h"

#include "config/app_context.h"
#include "update/contract/http_client.h"
#include "update/contract/manifest.h"
#include "update/contract/minisign.h"
#include "update/contract/updater.h"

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

Offer offer_from(const update::UpdateInfo& info) {
    return Offer{.version = info.version,
                 .url = info.download_url,
                 .signature = info.signature,
                 .manifest = info.raw_json};
}

}  // namespace

std::vector<std::string> client_platform_keys() {
    return compiled_client().platform_keys();
}

std::expected<Cycle, CycleFailure> run_client_cycle(const ClientSettings& settings) {
    auto updater = update::Updater::create(updater_settings(settings));
    if (!updater) {
        return std::unexpected(CycleFailure{updater.error(), std::nullopt});
    }
    auto checked = updater->check();
    if (!checked) {
        return std::unexpected(CycleFailure{checked.error(), std::nullopt});
    }
    if (!*checked) {
        return Cycle{};
    }
    auto package = updater->download(**checked, {}, {});
    if (!package) {
        return std::unexpected(CycleFailure{package.error(), offer_from(**checked)});
    }
    return Cycle{offer_from(**checked), std::move(*package)};
}

std::expected<std::optional<Offer>, Error> read_offer(std::string_view manifest_text,
                                                      const semver::Version& current) {
    update::UpdaterSettings client = compiled_client();
    client.current_version = current;
    auto manifest = update::read_manifest(manifest_text, client.platform_keys());
    if (!manifest) {
        return std::unexpected(Error(manifest.error().message));
    }
    auto offer = update::decide_offer(std::move(*manifest), client);
    if (!offer) {
        return std::unexpected(std::move(offer.error()));
    }
    if (!*offer) {
        return std::nullopt;
    }
    return offer_from(**offer);
}

std::expected<void, Error> verify_offer(std::span<const std::uint8_t> package, const Offer& offer,
                                        std::string_view pubkey) {
    return update::verify_update({.package = package,
                                  .signature_text = offer.signature,
                                  .pubkey = pubkey,
                                  .announced_version = offer.version,
                                  .require_signed_version = true});
}

std::optional<nlohmann::json> fetch_manifest(const ClientSettings& settings) {
    auto url = update::endpoint_url(settings.endpoint, updater_settings(settings));
    if (!url) {
        return std::nullopt;
    }
    update::HttpSettings http;
    http.ca_file = settings.ca_file;
    http.max_body_bytes = update::MAX_MANIFEST_BYTES;
    std::string body;
    auto head = update::HttpClient(http).get(
        *url, {{"Accept", "application/json"}},
        [](const update::HttpResponseHead&) { return true; },
        [&](std::span<const std::uint8_t> chunk) { body.append(chunk.begin(), chunk.end()); });
    if (!head || head->status != 200) {
        return std::nullopt;
    }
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
        return std::unexpected(Error("it does not use https"));
    }
    return {};
}

std::expected<void, Error> check_date(std::string_view text) {
    return update::check_rfc3339(text);
}

std::expected<void, Error> check_client_reads(std::string_view text) {
    if (auto read = update::read_manifest(text, client_platform_keys()); !read) {
        return std::unexpected(Error(read.error().message));
    }
    return {};
}

}  // namespace qel::release
