#pragma once
// The compiled-in, read-only configuration record. CONTRACT HEADER: other modules code
// against these names; the configuration work implements and may extend them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "semver/version.h"

namespace qel::config {

struct AppConfig {
    std::string product_name;   // "QEL AI"
    std::string version;        // the version text, e.g. "1.5.12"
    std::string identifier;     // e.g. "ai.qel.desktop"
    std::string site;           // QEL_SITE, e.g. "https://qel.ai"
    std::string signin_site;    // QEL_SIGNIN_SITE (the same origin as the site)
    std::string support_email;  // shown on the stopped page
    std::string platform;       // QEL_PLATFORM: "linux-x64"
    std::string update_ca_file; // extra CA certificates for the update service, or empty
    nlohmann::json updater;     // the self-update facility's settings object
};

struct PackageIdentity {
    std::string name;     // "QEL AI"
    semver::Version version;
    std::string authors;  // the maker
    std::string description;
    std::string package_name;  // "qel-ai-desktop"
};

struct Asset {
    std::string bytes;       // decompressed
    std::string media_type;  // from the extension
};

class AssetTable {
public:
    // Any thread. The decompressed page at `path` ("/index.html"), or none.
    std::optional<Asset> get(std::string_view path) const;
    std::vector<std::string> paths() const;
};

struct WindowIcon {
    int width = 32, height = 32;
    std::span<const std::uint8_t> rgba;  // width * height * 4 bytes
};

struct AppContext {
    AppConfig config;
    PackageIdentity package;
    AssetTable assets;
    WindowIcon icon;

    // The settings of a facility by name ("updater"), or none.
    std::optional<nlohmann::json> facility_settings(std::string_view facility) const;
    // Whether a page may call a command. The grant set is empty: always false.
    bool allows_command(std::string_view command, std::string_view window,
                        std::string_view origin) const;
};

// Any thread. Builds the record once (on first call) and returns it. Ends the process
// with a message if the compiled-in version text is not a valid version.
const AppContext& app_context();

}  // namespace qel::config
