/*
 * Recovers facts compiled into an executable by searching its raw bytes for a fixed prefix and
 * taking the text up to the next NUL. Both readers walk the hits the same way: one with no NUL in
 * reach, or with a NUL directly after the prefix, is passed over, and markers that repeat must
 * agree. They part at the end: a missing version marker is an error, while a missing identity
 * marker is a successful, empty result.
 */
#include "update/bundle/version_marker_reader.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>

#include "common/version_marker.h"

namespace qel::update {
namespace {

// A version is short; a marker whose NUL lies further away is a stray copy of the prefix.
constexpr std::size_t MAX_VERSION_TEXT = 256;

}  // namespace

std::expected<semver::Version, Error> read_version_marker(std::span<const std::uint8_t> bytes) {
    constexpr std::string_view PREFIX = QEL_VERSION_MARKER_PREFIX;
    const std::boyer_moore_horspool_searcher searcher(PREFIX.begin(), PREFIX.end());
    const auto* const begin = reinterpret_cast<const char*>(bytes.data());
    const auto* const end = begin + bytes.size();

    std::optional<semver::Version> found;
    // The search resumes one byte after the last hit, not after its text, so a prefix that starts
    // inside a skipped stretch is still found.
    for (auto hit = std::search(begin, end, searcher); hit != end;
         hit = std::search(hit + 1, end, searcher)) {
        const char* text = hit + PREFIX.size();
        // Capped by the end of the bytes as well: with 40 bytes left after the prefix, the NUL is
        // sought in those 40, not in 256.
        const char* limit = text + std::min<std::size_t>(MAX_VERSION_TEXT, end - text);
        const char* nul = std::find(text, limit, '\0');
        // No NUL near: a stray copy of the prefix. A NUL right after it: the prefix itself, as
        // a program that reads markers (the swap helper, the release tool) holds it.
        if (nul == limit || nul == text) {
            continue;
        }
        // From here the hit counts as a real marker, so text that does not parse fails the whole
        // read instead of being skipped.
        auto version = semver::Version::parse_or_error(std::string_view(text, nul));
        if (!version) {
            return std::unexpected(
                Error("its version marker is not a version: " + version.error().message));
        }
        // Repeats are allowed as long as they agree: 1.2.0 found twice gives 1.2.0, while 1.2.0
        // and 1.3.0 fail.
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

// The result has three outcomes that callers must tell apart: an error for an incomplete or
// contradictory marker, an empty optional when there is no marker, and otherwise the identity.
std::expected<std::optional<BuildIdentity>, Error> read_identity_marker(
    std::span<const std::uint8_t> bytes) {
    constexpr std::string_view PREFIX = QEL_IDENTITY_MARKER_PREFIX;
    constexpr std::size_t MAX_IDENTITY_TEXT = 4096;
    const std::boyer_moore_horspool_searcher searcher(PREFIX.begin(), PREFIX.end());
    const auto* const begin = reinterpret_cast<const char*>(bytes.data());
    const auto* const end = begin + bytes.size();

    std::optional<BuildIdentity> found;
    for (auto hit = std::search(begin, end, searcher); hit != end;
         hit = std::search(hit + 1, end, searcher)) {
        const char* text = hit + PREFIX.size();
        const char* limit = text + std::min<std::size_t>(MAX_IDENTITY_TEXT, end - text);
        const char* nul = std::find(text, limit, '\0');
        // As for the version marker: a stray copy, or the bare prefix of a reading program.
        if (nul == limit || nul == text) {
            continue;
        }
        BuildIdentity identity;
        std::string_view fields(text, nul);
        while (!fields.empty()) {
            const std::size_t tab = fields.find('\t');
            const std::string_view field = fields.substr(0, tab);
            // Only the first '=' splits a field, so a value that itself ends in '=' stays whole. A
            // field without one becomes a name with an empty value, and unknown names are ignored.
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
        // An empty value counts as lacking, so "endpoint=" fails just as a marker without that
        // field does.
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
