/*
 * Reads a staged release plan from the manifest and supplies the two numbers needed to apply it.
 * read_rollout checks the `halted` flag and the `rollout` steps and keeps the steps in rising
 * order of time. rollout_share relies on that order to find the share in force at a moment, while
 * rollout_bucket gives an installation a fixed position for one version. Share and bucket lie on
 * the same scale from 0 to 1, so they can be compared directly.
 */
#include "update/contract/rollout.h"

#include <sodium.h>

#include <cmath>
#include <cstdint>
#include <ctime>

#include "update/contract/manifest.h"

namespace qel::update {
namespace {

// Checks neither bounds nor digits: the caller must have validated the text first.
int number_at(std::string_view text, std::size_t pos, std::size_t count) {
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Steps are counted from zero in the code and from one in the message.
std::unexpected<Error> bad_step(std::size_t index, std::string_view problem) {
    return std::unexpected(Error("the manifest's `rollout` step " + std::to_string(index + 1) +
                                 " " + std::string(problem)));
}

}  // namespace

std::expected<std::chrono::sys_seconds, Error> parse_rfc3339(std::string_view text) {
    // Everything below reads fixed positions, so it depends on this check having passed.
    if (auto valid = check_rfc3339(text); !valid) {
        return std::unexpected(valid.error());
    }
    // The checked form: YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM).
    using namespace std::chrono;
    const year_month_day date{year(number_at(text, 0, 4)),
                              month(static_cast<unsigned>(number_at(text, 5, 2))),
                              day(static_cast<unsigned>(number_at(text, 8, 2)))};
    sys_seconds time = sys_days(date) + hours(number_at(text, 11, 2)) +
                       minutes(number_at(text, 14, 2)) + seconds(number_at(text, 17, 2));
    // The search starts just after the seconds, at position 19, so the dashes of the date are not
    // taken for a zone sign. A fraction is stepped over and dropped.
    const std::size_t zone = text.find_first_of("Zz+-", 19);
    // 14:00:00+02:00 has its two hours taken away and becomes 12:00:00 UTC; a negative offset is
    // added instead.
    if (text[zone] == '+' || text[zone] == '-') {
        const auto offset =
            hours(number_at(text, zone + 1, 2)) + minutes(number_at(text, zone + 4, 2));
        // Local time = UTC + offset.
        time += text[zone] == '+' ? -offset : offset;
    }
    return time;
}

std::string format_rfc3339(std::chrono::sys_seconds time) {
    const std::time_t seconds = time.time_since_epoch().count();
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::expected<ReleaseRollout, Error> read_rollout(const nlohmann::json& manifest) {
    ReleaseRollout rollout;
    if (!manifest.is_object()) {
        return rollout;
    }
    // A null counts as absent here and for `rollout` below, while a value of the wrong type is an
    // error.
    if (auto halted = manifest.find("halted"); halted != manifest.end() && !halted->is_null()) {
        if (!halted->is_boolean()) {
            return std::unexpected(Error("the manifest's `halted` is not true or false"));
        }
        rollout.halted = halted->get<bool>();
    }
    auto steps = manifest.find("rollout");
    if (steps == manifest.end() || steps->is_null()) {
        return rollout;
    }
    // An empty list is refused, not read as "no steps", because rollout_share gives a release
    // without steps to everyone.
    if (!steps->is_array() || steps->empty()) {
        return std::unexpected(Error("the manifest's `rollout` is not a list of steps"));
    }
    for (std::size_t i = 0; i < steps->size(); ++i) {
        const nlohmann::json& step = (*steps)[i];
        if (!step.is_object()) {
            return bad_step(i, "is not an object");
        }
        auto at = step.find("at");
        if (at == step.end() || !at->is_string()) {
            return bad_step(i, "has no `at` time");
        }
        auto time = parse_rfc3339(at->get_ref<const std::string&>());
        if (!time) {
            return bad_step(i, "has an `at` that is no RFC 3339 time: " + time.error().message);
        }
        auto percent = step.find("percent");
        if (percent == step.end() || !percent->is_number()) {
            return bad_step(i, "has no `percent`");
        }
        const double value = percent->get<double>();
        // Written as a negated range so that a NaN, which fails both comparisons, is refused too.
        if (!(value >= 0 && value <= 100)) {
            return bad_step(i, "has a `percent` outside 0 to 100");
        }
        // Times are compared in UTC, so 12:00+02:00 after 10:00Z counts as equal and is refused.
        if (!rollout.steps.empty() && *time <= rollout.steps.back().at) {
            return bad_step(i, "is not later than the step before it");
        }
        rollout.steps.push_back(RolloutStep{*time, value});
    }
    return rollout;
}

double rollout_share(const ReleaseRollout& rollout, std::chrono::sys_seconds now) {
    // A halt wins over any steps, and over their absence.
    if (rollout.halted) {
        return 0;
    }
    if (rollout.steps.empty()) {
        return 1;
    }
    // Before the first step the share is 0. With 10 percent from 1 May and 50 from 3 May, 2 May
    // gives 0.1, and the very second of the later step already gives 0.5.
    double percent = 0;
    for (const RolloutStep& step : rollout.steps) {
        if (step.at > now) {
            break;
        }
        percent = step.percent;
    }
    return percent / 100;
}

// The same id and version always give the same bucket, so an installation does not move as the
// share grows. Hashing the version as well draws a new position for each release.
double rollout_bucket(std::string_view install_id, std::string_view version) {
    std::uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(install_id.data()),
                              install_id.size());
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(version.data()),
                              version.size());
    crypto_hash_sha256_final(&state, digest);
    // Joins the bytes with the highest first, so the result is the same on every processor.
    const std::uint32_t first = (std::uint32_t{digest[0]} << 24) |
                                (std::uint32_t{digest[1]} << 16) | (std::uint32_t{digest[2]} << 8) |
                                std::uint32_t{digest[3]};
    // Divides by 2 to the 32nd: 0x80000000 gives 0.5. The result is always below 1, so a share of
    // 1 exceeds every bucket and a share of 0 exceeds none.
    return std::ldexp(static_cast<double>(first), -32);
}

}  // namespace qel::update
