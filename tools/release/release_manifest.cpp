/*
 * Builds and edits the JSON manifest that announces a release to clients. update_manifest checks
 * the release's key, URLs, date and signed versions before it merges them into a new or existing
 * manifest, while amend_rollout changes only the rollout fields. Both go through apply_rollout and
 * end by running the finished text through check_client_reads, so text that the client's reader
 * rejects is not returned. parse_rollout_option turns the command-line schedule into the steps
 * that a RolloutChange carries.
 */
#include "release/release_manifest.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <vector>

#include <nlohmann/json.hpp>

#include "release/client_view.h"
#include "release/release_signer.h"

namespace qel::release {
namespace {

std::unexpected<Error> fail(std::string text) {
    return std::unexpected(Error(std::move(text)));
}

// Joins the keys for an error message: a and b become "a" or "b", quotes included.
std::string quoted_keys(const std::vector<std::string>& keys) {
    std::string text;
    for (const auto& key : keys) {
        text += (text.empty() ? "\"" : " or \"") + key + "\"";
    }
    return text;
}

// The rollout fields after `change`.
void apply_rollout(nlohmann::ordered_json& manifest, const RolloutChange& change) {
    // Without a schedule the existing `rollout` stays; a given one replaces it whole and is not
    // merged step by step.
    if (change.schedule) {
        nlohmann::ordered_json steps = nlohmann::ordered_json::array();
        for (const RolloutStepText& step : *change.schedule) {
            nlohmann::ordered_json percent = step.percent;
            // Whole percentages are written as JSON integers: 10 appears as 10 and not as 10.0,
            // while 12.5 keeps its fraction. The cast is in range because parse_rollout_option
            // admits only 0 to 100.
            if (step.percent == static_cast<int>(step.percent)) {
                percent = static_cast<int>(step.percent);
            }
            steps.push_back({{"at", step.at}, {"percent", percent}});
        }
        manifest["rollout"] = std::move(steps);
    }
    // Resuming removes the key instead of writing false. With any other value of `halt` the field
    // stays as it is.
    if (change.halt == RolloutChange::Halt::Halt) {
        manifest["halted"] = true;
    } else if (change.halt == RolloutChange::Halt::Resume) {
        manifest.erase("halted");
    }
}

}  // namespace

// Reads comma-separated <percent>@<time> steps in the order given and stops at the first bad one.
// Relative times all count from the same `now`, not from the step before. Whether the steps make
// sense together is not judged here.
std::expected<std::vector<RolloutStepText>, Error> parse_rollout_option(
    std::string_view text, std::chrono::sys_seconds now) {
    std::vector<RolloutStepText> steps;
    std::size_t start = 0;
    // For "10@now,50@+1d" the first comma is at 6, so the item is "10@now" and `start` becomes 7.
    // An empty text or a trailing comma still yields one empty item, which is refused for lacking
    // an '@'. `number` counts from 1 for the messages.
    for (std::size_t number = 1; start <= text.size(); ++number) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) {
            comma = text.size();
        }
        const std::string_view item = text.substr(start, comma - start);
        start = comma + 1;
        auto bad = [&](std::string_view why) {
            return std::unexpected(Error("--rollout step " + std::to_string(number) + " \"" +
                                         std::string(item) + "\": " + std::string(why)));
        };
        const std::size_t sign = item.find('@');
        if (sign == std::string_view::npos) {
            return bad("write <percent>@<time>, e.g. 10@2024-05-02T12:00:00Z");
        }
        RolloutStepText step;
        const std::string_view percent = item.substr(0, sign);
        auto [end, error] =
            std::from_chars(percent.data(), percent.data() + percent.size(), step.percent);
        // from_chars stops at the first character it cannot use, so `end` has to reach the end of
        // the text, or "10x" would pass as 10. The range test is negated as a whole so that NaN,
        // for which every comparison is false, is refused too.
        if (percent.empty() || error != std::errc() || end != percent.data() + percent.size() ||
            !(step.percent >= 0 && step.percent <= 100)) {
            return bad("the percent must be a number from 0 to 100");
        }
        const std::string_view when = item.substr(sign + 1);
        if (when == "now") {
            step.at = write_rfc3339(now);
        } else if (when.starts_with('+') && when.size() > 2 &&
                   (when.back() == 'h' || when.back() == 'd')) {
            // The digits lie between the '+' and the unit: "+2d" gives "2" and then 48 hours.
            // from_chars accepts a minus sign, so "+-3h" has to be caught by the test for a
            // negative count.
            long count = 0;
            const std::string_view digits = when.substr(1, when.size() - 2);
            auto [last, failed] =
                std::from_chars(digits.data(), digits.data() + digits.size(), count);
            if (failed != std::errc() || last != digits.data() + digits.size() || count < 0) {
                return bad("a time from now is +<hours>h or +<days>d");
            }
            step.at =
                write_rfc3339(now + std::chrono::hours(when.back() == 'h' ? count : 24 * count));
        } else {
            auto time = read_rfc3339(when);
            if (!time) {
                return bad("the time must be RFC 3339, now, +<n>h or +<n>d: " +
                           time.error().message);
            }
            // Written back through write_rfc3339, so absolute times take the same form as those
            // worked out from `now`.
            step.at = write_rfc3339(*time);
        }
        steps.push_back(std::move(step));
        if (comma == text.size()) {
            break;
        }
    }
    return steps;
}

// Leaves version, notes and platforms alone, so a rollout can be changed without the package or
// its signatures at hand. The text is laid out anew with an indent of two, while the order of the
// fields is kept.
std::expected<std::string, Error> amend_rollout(std::string_view existing,
                                                const RolloutChange& change) {
    // With exceptions turned off, malformed JSON comes back as a discarded value, which has to be
    // tested before use.
    auto manifest = nlohmann::ordered_json::parse(existing, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) {
        return fail("the existing manifest is not a JSON object");
    }
    apply_rollout(manifest, change);
    std::string text = manifest.dump(2) + "\n";
    if (auto read = check_client_reads(text); !read) {
        return fail("the manifest would not be read by a client: " + read.error().message);
    }
    return text;
}

// Three bytes become four letters, and '=' fills the last group. "M" (0x4D) gives the group
// 0x4D0000, whose top six bits are 19 ('T') and the next six 16 ('Q'), so the result is "TQ==".
std::string base64_encode(std::string_view bytes) {
    constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to an unsigned byte comes first because char may be signed: a byte of 0x80 or
        // more would otherwise extend its sign over the other bits of the group.
        std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            group |= static_cast<std::uint8_t>(bytes[i + 2]);
        text += ALPHABET[(group >> 18) & 63];
        text += ALPHABET[(group >> 12) & 63];
        text += i + 1 < bytes.size() ? ALPHABET[(group >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? ALPHABET[group & 63] : '=';
    }
    return text;
}

// Returns nullopt for a length that is not a multiple of four or a character outside the alphabet,
// line breaks included. Empty text decodes to empty bytes, which differs from nullopt.
std::optional<std::string> base64_decode(std::string_view text) {
    constexpr std::string_view ALPHABET =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    // Up to two trailing '=' are set aside; one found anywhere else is not in ALPHABET and fails
    // the lookup below.
    std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    std::string bytes;
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        std::size_t value = ALPHABET.find(text[i]);
        if (value == std::string_view::npos) {
            return std::nullopt;
        }
        // `count` is the number of bits not yet written out. For "TQ==" the values 19 and 16 make
        // 1232 in 12 bits; shifting right by 4 gives 77, 'M', and the last 4 bits are dropped.
        // Older bits may run off the top of `bits`, since no more than the lowest 12 are still
        // needed.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return bytes;
}

std::string rfc3339_now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    // The format yields 20 characters for a four-digit year, which fits with the terminating null.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Returns the new text and leaves storing it to the caller. The release is checked in full before
// the existing manifest is parsed, and the first problem found is the one reported.
std::expected<std::string, Error> update_manifest(std::optional<std::string_view> existing,
                                                  const ManifestRelease& release) {
    // The keys the client looks up, in its order, for this build's platform.
    const std::vector<std::string> keys = client_platform_keys();
    // An entry under another key would be written without complaint but not found by a client, so
    // the key is checked up front.
    if (std::find(keys.begin(), keys.end(), release.platform_key) == keys.end()) {
        return fail("the platform key \"" + release.platform_key +
                    "\" is not one a client looks "
                    "up: use " +
                    quoted_keys(keys) +
                    (release.platform_key == "linux-x64"
                         ? " (\"linux-x64\" names the build, not the manifest entry)"
                         : ""));
    }
    if (auto url = check_https_url(release.url); !url) {
        return fail("the package URL \"" + release.url + "\" must be an absolute https URL");
    }
    if (auto date = check_date(release.pub_date); !date) {
        return fail("pub_date \"" + release.pub_date + "\": " + date.error().message);
    }
    const std::string version = release.version.to_string();
    auto signed_version = signed_version_in(release.minisig_text);
    if (!release.minisig_text.starts_with("untrusted comment:") || !signed_version) {
        return fail(
            "the signature file is not a minisign signature with a \"version:\" in its "
            "trusted comment: sign with qel-ai-release sign");
    }
    // Compared as text with the version written into the manifest, so a signature made for another
    // release is noticed here. This reads the stated version only and does not verify the
    // signature.
    if (*signed_version != version) {
        return fail("the package was signed for version " + *signed_version +
                    ", not for the announced " + version + ": sign it again");
    }
    // The index is optional, but when present it has its own URL and signature and must name the
    // same version as the package.
    if (release.index) {
        if (auto url = check_https_url(release.index->url); !url) {
            return fail("the index URL \"" + release.index->url +
                        "\" must be an absolute https URL");
        }
        auto index_version = signed_version_in(release.index->minisig_text);
        if (!release.index->minisig_text.starts_with("untrusted comment:") || !index_version) {
            return fail(
                "the index's signature file is not a minisign signature with a \"version:\" in "
                "its trusted comment: sign with qel-ai-release sign --index");
        }
        if (*index_version != version) {
            return fail("the index was signed for version " + *index_version +
                        ", not for the announced " + version + ": sign it again");
        }
    }

    // Ordered, so that an updated manifest keeps its fields where the maker put them.
    nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
    if (existing) {
        manifest = nlohmann::ordered_json::parse(*existing, nullptr, false);
        if (manifest.is_discarded() || !manifest.is_object()) {
            return fail("the existing manifest is not a JSON object");
        }
        if (manifest.contains("url") || manifest.contains("signature")) {
            return fail(
                "the existing manifest has a top-level `url` or `signature` (the "
                "one-platform form): move them into `platforms` first");
        }
        // Indexing a value that is not an object by key makes the JSON library throw, so this is
        // ruled out before `platforms` is written to below.
        if (manifest.contains("platforms") && !manifest["platforms"].is_object()) {
            return fail("the existing manifest's `platforms` is not an object");
        }
        // The type is tested before get, which throws for a value that is not a string. With an
        // equal version, as when a second platform is added to a release, notes and rollout fields
        // survive; a missing version counts as different.
        const bool same_version = manifest.contains("version") && manifest["version"].is_string() &&
                                  manifest["version"].get<std::string>() == version;
        if (!same_version) {
            // The previous release's, like its rollout: a new release is out to everyone
            // unless this run gives it a schedule.
            manifest.erase("notes");
            manifest.erase("rollout");
            manifest.erase("halted");
        }
    }
    manifest["version"] = version;
    if (release.notes) {
        manifest["notes"] = *release.notes;
    }
    manifest["pub_date"] = release.pub_date;
    // Replaces this platform's entry whole and keeps the others. A `size` or `index` from an
    // earlier run is therefore gone unless this release gives it again below.
    manifest["platforms"][release.platform_key] = {
        {"url", release.url}, {"signature", base64_encode(release.minisig_text)}};
    if (release.package_size) {
        manifest["platforms"][release.platform_key]["size"] = *release.package_size;
    }
    if (release.index) {
        manifest["platforms"][release.platform_key]["index"] = {
            {"url", release.index->url}, {"signature", base64_encode(release.index->minisig_text)}};
    }

    // Has to come after the clearing for a new version above, which would otherwise erase the
    // schedule or halt that this run asks for.
    apply_rollout(manifest, release.rollout);

    std::string text = manifest.dump(2) + "\n";
    // What the client will make of it, with its own reader.
    if (auto read = check_client_reads(text); !read) {
        return fail("the manifest would not be read by a client: " + read.error().message);
    }
    return text;
}

}  // namespace qel::release
