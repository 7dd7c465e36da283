/*
 * Checks a bundle index's signature and reads the index into typed entries. The signature is
 * verified over the raw text before the JSON is parsed, and the version inside must then equal the
 * announced one. Entries are read one at a time, each checked alone first and then against those
 * before it, so that paths are unique and a folder comes before its contents. The first fault
 * refuses the whole index; no partial result is returned.
 */
#include "update/signature/bundle_index.h"

#include <nlohmann/json.hpp>

#include <limits.h>

#include <optional>
#include <set>
#include <span>

#include "update/signature/minisign.h"

namespace qel::update {

namespace {

using Json = nlohmann::json;

// The largest file an index may list: four times the largest package.
constexpr std::uint64_t MAX_FILE_BYTES = std::uint64_t{8} << 30;

// An entry is named by its path, or by its position counted from 0 when `path` is empty, as in
// "entry #3 lacks its path or kind".
Error entry_error(std::size_t at, std::string_view path, std::string_view what) {
    std::string name = path.empty() ? "#" + std::to_string(at) : std::string(path);
    return Error("The bundle index's entry " + name + " " + std::string(what));
}

// A relative "/"-separated path without "", "." or ".." components, NUL or a backslash.
bool is_plain_path(std::string_view path) {
    // PATH_MAX counts the terminating NUL, so a path of exactly that length is already too long. A
    // NUL inside would cut the path short when it is passed on as a C string.
    if (path.empty() || path.size() >= PATH_MAX || path.find('\0') != std::string_view::npos) {
        return false;
    }
    // Takes one component per turn. A leading, doubled or trailing slash shows up as an empty
    // component, so "/a", "a//b" and "a/" are refused, as is "a/../b".
    while (true) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        path.remove_prefix(slash + 1);
    }
}

// Upper-case digits are refused, so one hash has one spelling and hashes can be compared as plain
// text.
bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "0755": three or four octal digits, permission bits only.
std::optional<unsigned> mode_of(const Json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    const std::string& text = value.get_ref<const std::string&>();
    // Checking length and digits first means that std::stoul below cannot throw.
    if (text.size() < 3 || text.size() > 4 ||
        text.find_first_not_of("01234567") != std::string::npos) {
        return std::nullopt;
    }
    const unsigned mode = static_cast<unsigned>(std::stoul(text, nullptr, 8));
    // Four digits can still exceed the permission bits: "4755" has the set-user-ID bit and is
    // refused, while "755" and "0755" give the same mode.
    if (mode > 0777) {
        return std::nullopt;
    }
    return mode;
}

// What is required grows with the kind: a link needs a target, a folder a mode, and a file a mode,
// a size and a hash. Each kind returns as soon as it has its own fields, so a mode given on a link
// is not looked at.
std::expected<IndexEntry, Error> read_entry(const Json& item, std::size_t at) {
    // The order of the tests matters here and below: operator[] on a const JSON object requires
    // the key to exist, so contains comes first, and the type is tested before the value is taken.
    if (!item.is_object() || !item.contains("path") || !item["path"].is_string() ||
        !item.contains("kind") || !item["kind"].is_string()) {
        return std::unexpected(entry_error(at, "", "lacks its path or kind"));
    }
    IndexEntry entry;
    entry.path = item["path"].get<std::string>();
    if (!is_plain_path(entry.path)) {
        // The bad path goes at the end of the message, and the entry is named by its number.
        return std::unexpected(
            entry_error(at, "", "has a path that is not a plain relative path: " + entry.path));
    }
    const std::string& kind = item["kind"].get_ref<const std::string&>();
    if (kind == "link") {
        entry.kind = IndexEntry::Kind::Link;
        if (!item.contains("target") || !item["target"].is_string() ||
            item["target"].get_ref<const std::string&>().empty() ||
            item["target"].get_ref<const std::string&>().find('\0') != std::string::npos) {
            return std::unexpected(entry_error(at, entry.path, "is a link without a target"));
        }
        entry.target = item["target"].get<std::string>();
        return entry;
    }
    if (kind != "file" && kind != "folder") {
        return std::unexpected(entry_error(at, entry.path, "has an unknown kind: " + kind));
    }
    entry.kind = kind == "file" ? IndexEntry::Kind::File : IndexEntry::Kind::Folder;
    const std::optional<unsigned> mode =
        item.contains("mode") ? mode_of(item["mode"]) : std::nullopt;
    if (!mode) {
        return std::unexpected(
            entry_error(at, entry.path, "lacks a mode of permission bits (\"0755\")"));
    }
    entry.mode = *mode;
    if (entry.kind == IndexEntry::Kind::Folder) {
        return entry;
    }
    // is_number_unsigned turns away negative and fractional numbers before the conversion. Zero
    // and exactly MAX_FILE_BYTES are accepted.
    if (!item.contains("size") || !item["size"].is_number_unsigned() ||
        item["size"].get<std::uint64_t>() > MAX_FILE_BYTES) {
        return std::unexpected(entry_error(at, entry.path, "lacks a size"));
    }
    entry.size = item["size"].get<std::uint64_t>();
    if (!item.contains("sha256") || !item["sha256"].is_string() ||
        !is_sha256_hex(item["sha256"].get_ref<const std::string&>())) {
        return std::unexpected(entry_error(at, entry.path, "lacks a SHA-256"));
    }
    entry.sha256 = item["sha256"].get<std::string>();
    // May be left out, but a value that is present has to be usable: null or a string refuses the
    // entry instead of counting as absent.
    if (item.contains("object_size")) {
        if (!item["object_size"].is_number_unsigned() ||
            item["object_size"].get<std::uint64_t>() > MAX_FILE_BYTES) {
            return std::unexpected(entry_error(at, entry.path, "has an unusable object_size"));
        }
        entry.object_size = item["object_size"].get<std::uint64_t>();
    }
    if (item.contains("patches")) {
        const Json& patches = item["patches"];
        if (!patches.is_array()) {
            return std::unexpected(entry_error(at, entry.path, "has patches that are not a list"));
        }
        // One malformed patch refuses the entry, and with it the index. Patches keep their listed
        // order.
        for (const Json& patch : patches) {
            if (!patch.is_object() || !patch.contains("from") || !patch["from"].is_string() ||
                !is_sha256_hex(patch["from"].get_ref<const std::string&>()) ||
                !patch.contains("size") || !patch["size"].is_number_unsigned() ||
                patch["size"].get<std::uint64_t>() > MAX_FILE_BYTES) {
                return std::unexpected(
                    entry_error(at, entry.path, "lists a patch without its source or size"));
            }
            entry.patches.push_back(
                {patch["from"].get<std::string>(), patch["size"].get<std::uint64_t>()});
        }
    }
    return entry;
}

}  // namespace

std::expected<BundleIndex, Error> read_bundle_index(std::string_view text) {
    // Checked before parsing, so an oversized text costs no parsing work or memory.
    if (text.size() > MAX_INDEX_BYTES) {
        return std::unexpected(Error("The bundle index is larger than an index can be"));
    }
    // With exceptions turned off, malformed text comes back as a discarded value, which the next
    // test catches.
    const Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("version") ||
        !json["version"].is_string() || !json.contains("entries") || !json["entries"].is_array()) {
        return std::unexpected(Error("The bundle index is not an index"));
    }
    auto version = semver::Version::parse_or_error(json["version"].get<std::string>());
    if (!version) {
        return std::unexpected(Error("The bundle index's version: " + version.error().message));
    }
    BundleIndex index{std::move(*version), {}};
    // `folders` holds only the entries of kind folder, `paths` those of every kind.
    std::set<std::string> folders;
    std::set<std::string> paths;
    for (std::size_t at = 0; at < json["entries"].size(); ++at) {
        auto entry = read_entry(json["entries"][at], at);
        if (!entry) {
            return std::unexpected(entry.error());
        }
        if (!paths.insert(entry->path).second) {
            return std::unexpected(entry_error(at, entry->path, "is listed twice"));
        }
        // "a/b/c" needs "a/b" listed earlier as a folder, and "a/b" in turn needed "a", so the
        // whole chain is known by then. A file or link is not in `folders`, so nothing can be
        // listed beneath one. A path without a slash needs no parent.
        if (const std::size_t slash = entry->path.rfind('/');
            slash != std::string::npos && !folders.contains(entry->path.substr(0, slash))) {
            return std::unexpected(
                entry_error(at, entry->path, "comes before the folder that holds it"));
        }
        if (entry->kind == IndexEntry::Kind::Folder) {
            folders.insert(entry->path);
        }
        index.entries.push_back(std::move(*entry));
    }
    if (index.entries.empty()) {
        return std::unexpected(Error("The bundle index lists no entries"));
    }
    return index;
}

std::expected<BundleIndex, Error> verify_bundle_index(std::string_view text,
                                                      std::string_view signature_text,
                                                      std::string_view pubkey,
                                                      std::string_view announced_version) {
    // A view of the same bytes, not a copy: the signature covers the text exactly as received, so
    // it must not be reformatted before this.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
    if (auto verified = verify_update({.package = bytes,
                                       .signature_text = signature_text,
                                       .pubkey = pubkey,
                                       .announced_version = announced_version,
                                       .require_signed_version = true});
        !verified) {
        return std::unexpected(verified.error());
    }
    auto index = read_bundle_index(text);
    if (!index) {
        return index;
    }
    // A valid signature alone does not show that this is the index for the announced release, so
    // the versions are compared as well. An announced version that does not parse ends in the same
    // error as a different one.
    const auto announced = semver::Version::parse(semver::without_leading_v(announced_version));
    if (!announced || *announced != index->version) {
        return std::unexpected(Error("The bundle index is for version " +
                                     index->version.to_string() + ", not " +
                                     std::string(announced_version)));
    }
    return index;
}

}  // namespace qel::update
