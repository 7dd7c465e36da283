#pragma once
// A release's rollout, as its manifest gives it: who takes it, and from when.
//
//   "halted": true                      nobody takes the release any longer
//   "rollout": [ { "at": "2024-05-01T12:00:00Z", "percent": 1 },
//                { "at": "2024-05-02T12:00:00Z", "percent": 10 }, ... ]
//
// The share in force is the percent of the latest step whose time has come (0 before the
// first). An installation takes the release when its bucket for that release is below the
// share; the bucket mixes the release's version into the installation's id, so that a different
// part of the installations goes first with each release.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace qel::update {

struct RolloutStep {
    std::chrono::sys_seconds at;
    double percent = 0;  // 0 to 100
};

struct ReleaseRollout {
    bool halted = false;
    // Steps in increasing time; empty when the manifest has no schedule (everyone takes it).
    std::vector<RolloutStep> steps;
};

// Any thread. The manifest's "halted" and "rollout" fields (absent or null: not halted, no
// schedule). Fails, naming the field at fault, for a "halted" that is not a boolean and a
// schedule that is not a non-empty list of steps each with an RFC 3339 "at" and a "percent"
// from 0 to 100, in strictly increasing time. A client takes no release whose fields it cannot
// read: it cannot tell whom the maker meant to reach.
std::expected<ReleaseRollout, Error> read_rollout(const nlohmann::json& manifest);

// Any thread. The share of installations, from 0 to 1, that the schedule reaches at `now`: 0
// when halted, 1 without a schedule.
double rollout_share(const ReleaseRollout& rollout, std::chrono::sys_seconds now);

// Any thread. The installation's bucket for a release, in [0, 1): the first 4 bytes of
// SHA-256(install id, then version), big-endian, divided by 2^32.
double rollout_bucket(std::string_view install_id, std::string_view version);

// Any thread. An RFC 3339 date-time as a time point, in whole seconds (a fraction is dropped).
std::expected<std::chrono::sys_seconds, Error> parse_rfc3339(std::string_view text);

// Any thread. A time point as RFC 3339 in UTC, whole seconds ("2024-05-01T12:00:00Z").
std::string format_rfc3339(std::chrono::sys_seconds time);

}  // namespace qel::update
