#include "release/upload_folder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "release/bundle_contents.h"
#include "swap/version_marker_reader.h"
#include "update/signature/bundle_index.h"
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

// Why `host`, a domain as the URL parser gives it (lower-case ASCII, punycode labels), is not
// a domain name: dot-separated labels of 1 to 63 letters, digits and '-', none beginning or
// ending with '-', at most 253 characters; one trailing dot, as in an absolute name, is
// allowed. Empty when it is one.
std::string_view domain_fault(std::string_view host) {
    if (host.ends_with('.')) {
        host.remove_suffix(1);
    }
    if (host.empty()) {
        return "it has no label";
    }
    if (host.size() > 253) {
        return "it is longer than 253 characters";
    }
    for (std::size_t start = 0; start <= host.size();) {
        const std::size_t end = std::min(host.find('.', start), host.size());
        const std::string_view label = host.substr(start, end - start);
        if (label.empty()) {
            return "it has an empty label";
        }
        if (label.size() > 63) {
            return "it has a label longer than 63 characters";
        }
        if (label.front() == '-' || label.back() == '-') {
            return "it has a label that begins or ends with '-'";
        }
        const bool ldh = std::ranges::all_of(label, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        });
        if (!ldh) {
            return "it has a character other than a-z, 0-9, '-' and '.'";
        }
        start = end + 1;
    }
    return {};
}

// The folder named after the host of `address` (its text `text`), refused unless the host is
// a domain name, an IPv4 address or an IPv6 address: only those are hosts a client fetches
// from, and nothing else may become a folder name (".." would be the parent of the tree).
std::expected<fs::path, Error> host_folder(const qel::Url& address, std::string_view text) {
    const HostKind kind = address.host_kind();
    const std::string_view fault =
        kind == HostKind::Domain ? domain_fault(address.hostname()) : std::string_view();
    if (!fault.empty() ||
        (kind != HostKind::Domain && kind != HostKind::IPv4 && kind != HostKind::IPv6)) {
        return std::unexpected(Error(std::string(text) + " has the host \"" + address.hostname() +
                                     "\", which is not a domain name or an IP address" +
                                     (fault.empty() ? "" : ": " + std::string(fault))));
    }
    // The port, when the URL names one, is part of the name: "127.0.0.1:8443", "[::1]:8443".
    return fs::path(address.host());
}

// `relative` below `out_dir`: refused when it is absolute or a part of it is "." or "..", so
// that nothing is written outside the folder.
std::expected<fs::path, Error> below(const fs::path& out_dir, const fs::path& relative) {
    const bool inside = !relative.empty() && !relative.has_root_path() &&
                        std::ranges::none_of(relative, [](const fs::path& part) {
                            return part.empty() || part == "." || part == "..";
                        });
    if (!inside) {
        return std::unexpected(
            Error("the path " + relative.string() + " would lead outside " + out_dir.string()));
    }
    return out_dir / relative;
}

// The addresses that the manifest gives in the platform entry of the package named `name`:
// the package's, and its index's when the entry names one.
struct EntryUrls {
    std::string package;
    std::optional<std::string> index;
};

std::expected<EntryUrls, Error> entry_urls(const fs::path& manifest_file, const std::string& name) {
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
            if (!address.ends_with("/" + name)) {
                continue;
            }
            EntryUrls urls{address, std::nullopt};
            if (entry.contains("index") && entry["index"].is_object() &&
                entry["index"].contains("url") && entry["index"]["url"].is_string()) {
                urls.index = entry["index"]["url"].get<std::string>();
            }
            return urls;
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

// A store's file, linked where it can be (the store's files are never rewritten), else copied.
std::expected<void, Error> place_from_store(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::create_directories(to.parent_path(), error);
    fs::remove(to, error);
    if (!error) {
        fs::create_hard_link(from, to, error);
        if (!error) {
            return {};
        }
    }
    return place(from, to);
}

// The index at `index_to`, and beside its folder what it lists: files/<sha256>.zst of every
// file, patches/<from>-<to>.zst of every patch, from the store `store`.
std::expected<void, Error> place_store(const fs::path& store, const std::string& index_name,
                                       const fs::path& index_to) {
    const fs::path index_file = store / "index" / index_name;
    auto bytes = read_file_bytes(index_file);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    auto index = update::read_bundle_index(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!index) {
        return std::unexpected(Error(index_file.string() + ": " + index.error().message));
    }
    if (auto placed = place_from_store(index_file, index_to); !placed) {
        return placed;
    }
    const fs::path served = index_to.parent_path().parent_path();
    for (const update::IndexEntry& entry : index->entries) {
        if (entry.kind != update::IndexEntry::Kind::File) {
            continue;
        }
        const fs::path object = fs::path("files") / (entry.sha256 + ".zst");
        if (auto placed = place_from_store(store / object, served / object); !placed) {
            return placed;
        }
        for (const update::IndexPatch& patch : entry.patches) {
            const fs::path name = fs::path("patches") / (patch.from + "-" + entry.sha256 + ".zst");
            if (auto placed = place_from_store(store / name, served / name); !placed) {
                return placed;
            }
        }
    }
    return {};
}

}  // namespace

std::expected<void, Error> write_upload_folder(const fs::path& manifest_file,
                                               const fs::path& package_file,
                                               const fs::path& out_dir,
                                               const std::optional<fs::path>& store) {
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
    auto urls = entry_urls(manifest_file, package_file.filename().string());
    if (!urls) {
        return std::unexpected(urls.error());
    }
    auto address = qel::Url::parse(urls->package);
    if (!endpoint || !address) {
        return std::unexpected(Error("the endpoint or the package URL is not a URL"));
    }
    auto manifest_path = file_path_of(*endpoint, template_text);
    auto package_path = file_path_of(*address, urls->package);
    if (!manifest_path || !package_path) {
        return std::unexpected(!manifest_path ? manifest_path.error() : package_path.error());
    }
    std::optional<qel::Url> index_address;
    fs::path index_path;
    if (urls->index) {
        index_address = qel::Url::parse(*urls->index);
        auto path = index_address ? file_path_of(*index_address, *urls->index)
                                  : std::expected<fs::path, Error>(std::unexpected(
                                        Error("the index URL " + *urls->index + " is not a URL")));
        if (!path) {
            return std::unexpected(path.error());
        }
        // The objects and patches are fetched from beside the index's folder.
        if (std::distance(path->begin(), path->end()) < 2) {
            return std::unexpected(Error("the index URL " + *urls->index +
                                         " must name a file in a folder, beside which files/ "
                                         "and patches/ are served"));
        }
        index_path = std::move(*path);
    }
    // Each URL's host names its tree's folder where the hosts differ, and must be one a client
    // can fetch from: all are checked before anything is written.
    using Folder = std::expected<fs::path, Error>;
    const Folder endpoint_host = host_folder(*endpoint, template_text);
    const Folder package_host = host_folder(*address, urls->package);
    const Folder index_host =
        index_address ? host_folder(*index_address, *urls->index) : Folder(fs::path());
    for (const Folder* host : {&endpoint_host, &package_host, &index_host}) {
        if (!*host) {
            return std::unexpected(host->error());
        }
    }
    // One host: one tree. More: a tree for each, named after its host.
    const bool one_host = endpoint->host() == address->host() &&
                          (!index_address || index_address->host() == address->host());
    const auto destination = [&](const Folder& host, const fs::path& path) {
        return below(out_dir, one_host ? path : *host / path);
    };
    const Folder manifest_to = destination(endpoint_host, *manifest_path);
    const Folder package_to = destination(package_host, *package_path);
    const Folder index_to = index_address ? destination(index_host, index_path) : Folder();
    for (const Folder* to : {&manifest_to, &package_to, &index_to}) {
        if (!*to) {
            return std::unexpected(to->error());
        }
    }
    if (auto placed = place(manifest_file, *manifest_to); !placed) {
        return placed;
    }
    if (auto placed = place(package_file, *package_to); !placed) {
        return placed;
    }
    if (!index_address) {
        return {};
    }
    const fs::path store_folder = store ? *store : package_file.parent_path() / "store";
    return place_store(store_folder, index_path.filename().string(), *index_to);
}

}  // namespace qel::release
