#include "release/upload_folder.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <system_error>

#include "release/bundle_contents.h"
#include "update/bundle/version_marker_reader.h"
#include "url/percent_encoding.h"
#include "url/url.h"

namespace qel::release {

namespace fs = std::filesystem;

namespace {

// A URL's path as a relative file path: its segments percent-decoded; none with "..", "." or
// a slash once decoded.
std::expected<fs::path, Error> file_path_of(const qel::Url& address, std::string_view text) {
    fs::path path;
    for (const std::string& segment : address.path_segments()) {
        const std::string name = url::percent_decode(segment);
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
            return std::unexpected(Error(std::string(text) + " has a path that names no file"));
        }
        path /= name;
    }
    if (path.empty()) {
        return std::unexpected(Error(std::string(text) + " has a path that names no file"));
    }
    return path;
}

// The URL that the manifest gives for the package named `name`.
std::expected<std::string, Error> package_url(const fs::path& manifest_file,
                                              const std::string& name) {
    auto bytes = read_file_bytes(manifest_file);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    const auto manifest = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!manifest.is_object() || !manifest.contains("platforms") ||
        !manifest["platforms"].is_object()) {
        return std::unexpected(Error(manifest_file.string() + " is not a release manifest"));
    }
    for (const auto& [key, entry] : manifest["platforms"].items()) {
        if (entry.is_object() && entry.contains("url") && entry["url"].is_string()) {
            const std::string address = entry["url"].get<std::string>();
            if (address.ends_with("/" + name)) {
                return address;
            }
        }
    }
    return std::unexpected(
        Error(manifest_file.string() + " gives no URL that ends with the package's name, " + name));
}

std::expected<void, Error> place(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::create_directories(to.parent_path(), error);
    if (!error) {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    }
    if (error) {
        return std::unexpected(Error("cannot write " + to.string() + ": " + error.message()));
    }
    return {};
}

}  // namespace

std::expected<void, Error> write_upload_folder(const fs::path& manifest_file,
                                               const fs::path& package_file,
                                               const fs::path& out_dir) {
    auto bytes = read_file_bytes(package_file);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    auto contents = read_package_contents(*bytes);
    if (!contents) {
        return std::unexpected(contents.error());
    }
    auto identity = update::read_identity_marker(contents->shell);
    if (!identity || !*identity) {
        return std::unexpected(Error("the package's shell names no update endpoint" +
                                     (identity ? std::string() : ": " + identity.error().message)));
    }
    const std::string& template_text = (*identity)->endpoint;
    const std::string_view endpoint_path =
        std::string_view(template_text)
            .substr(0, std::min(template_text.find('?'), template_text.find('#')));
    if (endpoint_path.find("{{") != std::string_view::npos) {
        return std::unexpected(Error("the update endpoint " + template_text +
                                     " has placeholders in its path, which a static host "
                                     "cannot serve: keep them in the query"));
    }
    auto endpoint = qel::Url::parse(template_text);
    auto url_text = package_url(manifest_file, package_file.filename().string());
    if (!url_text) {
        return std::unexpected(url_text.error());
    }
    auto address = qel::Url::parse(*url_text);
    if (!endpoint || !address) {
        return std::unexpected(Error("the endpoint or the package URL is not a URL"));
    }
    auto manifest_path = file_path_of(*endpoint, template_text);
    auto package_path = file_path_of(*address, *url_text);
    if (!manifest_path || !package_path) {
        return std::unexpected(!manifest_path ? manifest_path.error() : package_path.error());
    }
    // One host: one tree. Two: a tree for each, named after its host.
    const bool one_host = endpoint->host() == address->host();
    const fs::path manifest_to =
        out_dir / (one_host ? fs::path() : fs::path(endpoint->host())) / *manifest_path;
    const fs::path package_to =
        out_dir / (one_host ? fs::path() : fs::path(address->host())) / *package_path;
    if (auto placed = place(manifest_file, manifest_to); !placed) {
        return placed;
    }
    return place(package_file, package_to);
}

}  // namespace qel::release
