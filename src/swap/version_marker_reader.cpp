#include "swap/version_marker_reader.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/version_marker.h"

namespace qel::update {
namespace {

// A version is short; a marker whose NUL lies further away is a stray copy of the prefix.
constexpr std::size_t MAX_VERSION_TEXT = 256;
// An identity holds a public-key file's base64 and an address.
constexpr std::size_t MAX_IDENTITY_TEXT = 4096;

// The text of each `prefix` marker in `bytes`: what lies between the prefix and its NUL.
std::vector<std::string_view> marker_texts(std::span<const std::uint8_t> bytes,
                                           std::string_view prefix, std::size_t max_text) {
    const std::boyer_moore_horspool_searcher searcher(prefix.begin(), prefix.end());
    const auto* const begin = reinterpret_cast<const char*>(bytes.data());
    const auto* const end = begin + bytes.size();
    std::vector<std::string_view> texts;
    for (auto hit = std::search(begin, end, searcher); hit != end;
         hit = std::search(hit + 1, end, searcher)) {
        const char* text = hit + prefix.size();
        const char* limit = text + std::min<std::size_t>(max_text, end - text);
        const char* nul = std::find(text, limit, '\0');
        // No NUL near: a stray copy of the prefix. A NUL right after it: the prefix itself, as
        // a program that reads markers (the swap helper, the release tool) holds it.
        if (nul != limit && nul != text) {
            texts.emplace_back(text, nul);
        }
    }
    return texts;
}

}  // namespace

std::expected<semver::Version, Error> read_version_marker(std::span<const std::uint8_t> bytes) {
    std::optional<semver::Version> found;
    for (std::string_view text : marker_texts(bytes, QEL_VERSION_MARKER_PREFIX, MAX_VERSION_TEXT)) {
        auto version = semver::Version::parse_or_error(text);
        if (!version) {
            return std::unexpected(
                Error("its version marker is not a version: " + version.error().message));
        }
        if (found && *found != *version) {
            return std::unexpected(Error("it carries two version markers, " + found->to_string() +
                                         " and " + version->to_string()));
        }
        found = std::move(*version);
    }
    if (!found) {
        return std::unexpected(
            Error("it carries no version marker (not a QEL AI executable, or built by a version "
                  "of this repository without markers)"));
    }
    return std::move(*found);
}

std::expected<std::optional<BuildIdentity>, Error> read_identity_marker(
    std::span<const std::uint8_t> bytes) {
    std::optional<BuildIdentity> found;
    for (std::string_view fields :
         marker_texts(bytes, QEL_IDENTITY_MARKER_PREFIX, MAX_IDENTITY_TEXT)) {
        BuildIdentity identity;
        while (!fields.empty()) {
            const std::size_t tab = fields.find('\t');
            const std::string_view field = fields.substr(0, tab);
            const std::size_t equals = field.find('=');
            const std::string_view name = field.substr(0, equals);
            const std::string value(equals == std::string_view::npos ? std::string_view()
                                                                     : field.substr(equals + 1));
            if (name == "identifier") {
                identity.identifier = value;
            } else if (name == "endpoint") {
                identity.endpoint = value;
            } else if (name == "pubkey") {
                identity.pubkey = value;
            }
            fields = tab == std::string_view::npos ? std::string_view() : fields.substr(tab + 1);
        }
        if (identity.identifier.empty() || identity.endpoint.empty() || identity.pubkey.empty()) {
            return std::unexpected(
                Error("its identity marker lacks the identifier, the update "
                      "endpoint or the public key"));
        }
        if (found && (found->identifier != identity.identifier ||
                      found->endpoint != identity.endpoint || found->pubkey != identity.pubkey)) {
            return std::unexpected(Error("it carries two different identity markers"));
        }
        found = std::move(identity);
    }
    return found;
}

}  // namespace qel::update
