#include "config/app_context.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "config/embedded.h"

namespace qel::config {

namespace {

constexpr std::string_view PRODUCT_NAME = "QEL AI";
constexpr std::string_view PACKAGE_NAME = "qel-ai-desktop";

// The self-update facility's settings object: exactly these three keys. Nothing admits plain
// http, unchecked certificates or host names, or a downgrade.
nlohmann::json updater_settings(const AppConfig& config) {
    return nlohmann::json{
        {"endpoints", config.update_endpoints},
        {"pubkey", config.update_pubkey},
        {"requireSignedVersion", config.update_require_signed_version},
    };
}

const std::array<EmbeddedPage, 1>& compiled_pages() {
    static const std::array<EmbeddedPage, 1> pages{{
        {"/index.html", {embedded::index_html, embedded::index_html_size}},
    }};
    return pages;
}

}  // namespace

std::expected<AppContext, Error> build_app_context(const BuildValues& values, AssetTable assets,
                                                   WindowIcon icon) {
    auto version = semver::Version::parse(values.version);
    if (!version) {
        return std::unexpected(
            Error("the version \"" + std::string(values.version) + "\" is not a semantic version"));
    }
    AppContext context;
    context.config = AppConfig{
        .product_name = std::string(PRODUCT_NAME),
        .version = std::string(values.version),
        .identifier = std::string(values.identifier),
        .site = std::string(values.site),
        .signin_site = std::string(values.signin_site),
        .support_email = std::string(values.support_email),
        .platform = std::string(values.platform),
        .update_ca_file = std::string(values.update_ca_file),
        .update_endpoints = {std::string(values.update_endpoint)},
        .update_pubkey = std::string(values.update_pubkey),
        .update_require_signed_version = true,
        .updater = {},
        .update_target = std::string(values.update_target),
        .update_arch = std::string(values.update_arch),
        .update_channel = std::string(values.update_channel),
    };
    context.config.updater = updater_settings(context.config);
    context.package = PackageIdentity{
        .name = std::string(PRODUCT_NAME),
        .version = std::move(*version),
        .authors = std::string(values.maker),
        .description = std::string(values.description),
        .package_name = std::string(PACKAGE_NAME),
    };
    context.assets = assets;
    context.icon = icon;
    return context;
}

const AppContext& app_context() {
    // Destroyed after main returns; the application joins its own threads before that.
    static const AppContext context = [] {
        auto built = build_app_context(
            compiled_build_values(), AssetTable(compiled_pages()),
            WindowIcon{.width = 32,
                       .height = 32,
                       .rgba = {embedded::window_icon_rgba, embedded::window_icon_rgba_size}});
        if (!built) {
            // The build checks the version, so only a broken build gets here, before any window.
            std::fprintf(stderr, "QEL AI couldn't start: %s\n", built.error().message.c_str());
            std::exit(EXIT_FAILURE);
        }
        return std::move(*built);
    }();
    return context;
}

std::optional<nlohmann::json> AppContext::facility_settings(std::string_view facility) const {
    if (facility == "updater") {
        return config.updater;
    }
    // The child-process facility, the system opener and the single-instance guard take none.
    return std::nullopt;
}

// The permission model. Pages (the splash page and the backend's interface) are display
// surfaces only: the grant set is empty, so no command is allowed to any window, page or
// origin. The window shell backs this up by giving pages no bridge at all: it registers no
// script message handler and injects no script, so nothing a page runs can reach the shell.
// The shell's own code uses its facilities directly; this decision covers only page calls.
bool AppContext::allows_command(std::string_view /*command*/, std::string_view /*window*/,
                                std::string_view /*origin*/) const {
    return false;
}

}  // namespace qel::config
