#pragma once
// The compiled-in, read-only configuration record that every module reads.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "semver/version.h"

namespace qel::config {

struct AppConfig {
    std::string product_name;    // "QEL AI"
    std::string version;         // the version text, e.g. "1.5.12"
    std::string identifier;      // e.g. "ai.qel.desktop"
    std::string site;            // QEL_SITE, e.g. "https://qel.ai"
    std::string signin_site;     // QEL_SIGNIN_SITE (the same origin as the site)
    std::string support_email;   // shown on the stopped page
    std::string platform;        // QEL_PLATFORM: "linux-x64"
    std::string update_ca_file;  // extra CA certificates for the update service, or empty
    std::vector<std::string> update_endpoints;  // QEL_UPDATE_ENDPOINT: the one endpoint
    std::string update_pubkey;                  // QEL_UPDATE_PUBKEY
    bool update_require_signed_version = true;  // never off: no older signed package passes
    // The self-update facility's settings object, written from the three values above for
    // whoever reads the facility's settings by name; the facility takes the typed values.
    nlohmann::json updater;
    std::string update_target;   // the update service's target: "linux"
    std::string update_arch;     // the update service's architecture: "x86_64"
    std::string update_channel;  // QEL_UPDATE_CHANNEL: the channel unless the user chose one
};

struct PackageIdentity {
    std::string name;  // "QEL AI"
    semver::Version version;
    std::string authors;  // the maker
    std::string description;
    std::string package_name;  // "qel-ai-desktop"
};

struct Asset {
    std::string bytes;       // decompressed
    std::string media_type;  // from the extension
};

// One page as it is stored in the program: its path and its Brotli-compressed bytes.
struct EmbeddedPage {
    std::string_view path;
    std::span<const std::uint8_t> compressed;
};

class AssetTable {
public:
    AssetTable() = default;  // no pages
    // The table does not copy the pages; they must outlive it (compiled-in data does).
    explicit AssetTable(std::span<const EmbeddedPage> pages) : m_pages(pages) {}

    // Any thread. The decompressed page at `path` ("/index.html"), or none. None as well when
    // the stored bytes are not a valid Brotli stream.
    std::optional<Asset> get(std::string_view path) const;
    std::vector<std::string> paths() const;
    // Any thread. The stored, compressed bytes at `path`, or none.
    std::optional<std::span<const std::uint8_t>> compressed(std::string_view path) const;

private:
    std::span<const EmbeddedPage> m_pages;
};

// The media type that a served page's extension names (".html": "text/html").
std::string media_type_for_path(std::string_view path);

struct WindowIcon {
    int width = 32, height = 32;
    std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, straight (not premultiplied)
};

struct AppContext {
    AppConfig config;
    PackageIdentity package;
    AssetTable assets;
    WindowIcon icon;

    // Any thread. The settings of a facility by name ("updater"), or none.
    std::optional<nlohmann::json> facility_settings(std::string_view facility) const;
    // Any thread. Whether a page may call a command. The grant set is empty: always false.
    bool allows_command(std::string_view command, std::string_view window,
                        std::string_view origin) const;
};

// The build settings as compiled in, before they are checked and parsed.
struct BuildValues {
    std::string_view version;
    std::string_view identifier;
    std::string_view maker;
    std::string_view description;
    std::string_view site;
    std::string_view signin_site;
    std::string_view support_email;
    std::string_view platform;
    std::string_view update_target;
    std::string_view update_arch;
    std::string_view update_endpoint;
    std::string_view update_pubkey;
    std::string_view update_ca_file;
    std::string_view update_channel;
};

// The values that this program was built with (generated from the CMake build settings).
const BuildValues& compiled_build_values();

// Any thread. Builds a record from build values, the page table and the window icon. Fails
// when the version text is not a semantic version.
std::expected<AppContext, Error> build_app_context(const BuildValues& values, AssetTable assets,
                                                   WindowIcon icon);

// Any thread. Builds the record once (on first call) and returns it. Ends the process
// with a message if the compiled-in version text is not a valid version.
const AppContext& app_context();

}  // namespace qel::config
