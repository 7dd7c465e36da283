// A release's rollout: reading the manifest's fields, the share in force, the buckets of many
// installations against the schedule, and what a check takes from a manifest.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "update/contract/rollout.h"
#include "update/contract/updater.h"

namespace qel::update {
namespace {

using Json = nlohmann::json;
using std::chrono::sys_seconds;

// Takes the parsed value without a check, so it is for literals known to be valid RFC 3339 times.
sys_seconds at(std::string_view text) {
    return parse_rfc3339(text).value();
}

TEST(Rollout, ReadsTheFieldsAndRefusesWhatCannotBeRead) {
    // The two steps are a day apart and valid in this order; the rows below reuse them reversed
    // and doubled to break the rule that times must strictly rise.
    const Json step1 = {{"at", "2024-05-01T12:00:00Z"}, {"percent", 1}};
    const Json step2 = {{"at", "2024-05-02T12:00:00+02:00"}, {"percent", 10.5}};
    // One `expected` column serves both outcomes. A row that is read when it should be refused
    // fails too, since its "halted=..." summary is not equal to a piece of an error message, and
    // the reverse holds as well.
    struct Case {
        Json manifest;
        std::string expected;  // "halted=<0|1> steps=<n>", or a piece of the message
    };
    const std::vector<Case> cases = {
        {Json::object(), "halted=0 steps=0"},
        {{{"halted", nullptr}, {"rollout", nullptr}}, "halted=0 steps=0"},
        {{{"halted", true}}, "halted=1 steps=0"},
        {{{"halted", false}, {"rollout", {step1, step2}}}, "halted=0 steps=2"},
        // Fields a client does not read stay out of the way.
        {{{"rollout", {step1}}, {"cohort", "x"}}, "halted=0 steps=1"},
        {{{"halted", "yes"}}, "`halted` is not true or false"},
        {{{"halted", 1}}, "`halted` is not true or false"},
        {{{"rollout", Json::array()}}, "`rollout` is not a list of steps"},
        {{{"rollout", step1}}, "`rollout` is not a list of steps"},
        {{{"rollout", {step1, 5}}}, "step 2 is not an object"},
        {{{"rollout", {{{"percent", 5}}}}}, "step 1 has no `at` time"},
        {{{"rollout", {{{"at", "tomorrow"}, {"percent", 5}}}}}, "no RFC 3339 time"},
        {{{"rollout", {{{"at", "2024-05-01T12:00:00Z"}}}}}, "step 1 has no `percent`"},
        {{{"rollout", {{{"at", "2024-05-01T12:00:00Z"}, {"percent", "5"}}}}}, "has no `percent`"},
        {{{"rollout", {{{"at", "2024-05-01T12:00:00Z"}, {"percent", 101}}}}}, "outside 0 to 100"},
        {{{"rollout", {{{"at", "2024-05-01T12:00:00Z"}, {"percent", -1}}}}}, "outside 0 to 100"},
        {{{"rollout", {step2, step1}}}, "step 2 is not later than the step before it"},
        {{{"rollout", {step1, step1}}}, "step 2 is not later than the step before it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.manifest.dump());
        auto read = read_rollout(c.manifest);
        if (read) {
            EXPECT_EQ("halted=" + std::to_string(read->halted) +
                          " steps=" + std::to_string(read->steps.size()),
                      c.expected);
        } else {
            // A refusal is matched by a piece of its message, so the wording around that piece may
            // change without touching the table.
            EXPECT_NE(read.error().message.find(c.expected), std::string::npos)
                << read.error().message;
        }
    }
    // The offset is taken into account: 12:00+02:00 is 10:00 UTC.
    auto read = read_rollout({{"rollout", {step1, step2}}});
    // Stops here if the read failed, because the next line indexes the second step.
    ASSERT_TRUE(read);
    EXPECT_EQ(format_rfc3339(read->steps[1].at), "2024-05-02T10:00:00Z");
}

// A step counts from its own second on: one second before midnight the earlier share still holds,
// and at midnight the new one does. Before the first step the share is 0, and after the last one
// it stays at that step's value. Percentages come out as fractions, so 10 becomes 0.10.
TEST(Rollout, TheShareInForceIsTheLatestStepReached) {
    const ReleaseRollout schedule =
        read_rollout({{"rollout",
                       {{{"at", "2024-05-01T00:00:00Z"}, {"percent", 1}},
                        {{"at", "2024-05-02T00:00:00Z"}, {"percent", 10}},
                        {{"at", "2024-05-03T00:00:00Z"}, {"percent", 100}}}}})
            .value();
    struct Case {
        std::string now;
        double share;
    };
    for (const Case& c : std::vector<Case>{{"2024-04-30T23:59:59Z", 0},
                                           {"2024-05-01T00:00:00Z", 0.01},
                                           {"2024-05-01T23:59:59Z", 0.01},
                                           {"2024-05-02T00:00:00Z", 0.10},
                                           {"2024-05-03T00:00:00Z", 1},
                                           {"2030-01-01T00:00:00Z", 1}}) {
        SCOPED_TRACE(c.now);
        EXPECT_DOUBLE_EQ(rollout_share(schedule, at(c.now)), c.share);
    }
    // On this date the schedule alone would give 1, so a result of 0 shows that a halt overrides
    // the steps.
    ReleaseRollout halted = schedule;
    halted.halted = true;
    EXPECT_EQ(rollout_share(halted, at("2030-01-01T00:00:00Z")), 0);
    // With no steps the release is open to all at whatever date, unlike a schedule whose first
    // step has not come yet, which gives 0.
    EXPECT_EQ(rollout_share(ReleaseRollout{}, at("2000-01-01T00:00:00Z")), 1);
}

// The bucket is the first 4 bytes of SHA-256(id, version): fixed values from sha256sum.
TEST(Rollout, BucketIsTheDigestsFirstFourBytes) {
    // printf '%s' 00112233445566778899aabbccddeeff1.6.0 | sha256sum: ee780468...
    // printf '%s' 00112233445566778899aabbccddeeff1.7.0 | sha256sum: e332f6e7...
    EXPECT_DOUBLE_EQ(rollout_bucket("00112233445566778899aabbccddeeff", "1.6.0"),
                     0xee780468 / 4294967296.0);
    // The four bytes are read as a big-endian unsigned number and divided by 2^32, which puts the
    // bucket at 0 or above and below 1. The same id lands at about 0.93 for 1.6.0 and 0.89 for
    // 1.7.0, so an installation's place changes with the version.
    EXPECT_DOUBLE_EQ(rollout_bucket("00112233445566778899aabbccddeeff", "1.7.0"),
                     0xe332f6e7 / 4294967296.0);
}

// Over 100 000 random install ids, the share that takes the release at each step is within
// half a percentage point of the schedule, and each release picks a different first group.
TEST(Rollout, SimulatedInstallationsFollowTheSchedule) {
    constexpr int INSTALLS = 100000;
    // A fixed seed repeats the same ids from run to run, so the tolerances below can't fail by
    // chance on one run and pass on the next.
    std::mt19937_64 random(20240501);
    std::vector<std::string> ids;
    for (int i = 0; i < INSTALLS; ++i) {
        // Two 64-bit numbers at 16 hex digits each make 32 characters, and the last place is for
        // the terminator. Padding with zeros keeps the length the same for small numbers.
        char id[33];
        std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(random()),
                      static_cast<unsigned long long>(random()));
        ids.emplace_back(id);
    }
    for (double percent : {1.0, 5.0, 10.0, 25.0, 50.0, 100.0}) {
        int taking = 0, taking_both = 0;
        for (const std::string& id : ids) {
            // The comparison is strict: a bucket is below 1, so 100 percent takes in everyone and
            // 0 percent would take in no one.
            const bool first = rollout_bucket(id, "1.6.0") < percent / 100;
            taking += first;
            taking_both += first && rollout_bucket(id, "1.7.0") < percent / 100;
        }
        const double measured = 100.0 * taking / INSTALLS;
        std::printf("rollout step %g%%: %.3f%% of %d installations take 1.6.0\n", percent, measured,
                    INSTALLS);
        // At 50 percent the standard deviation over 100 000 ids is about 0.16 points, so half a
        // point leaves room for more than three of them.
        EXPECT_NEAR(measured, percent, 0.5);
        // Independent groups: the share that goes first for both releases is about percent².
        if (percent <= 10) {
            // At 10 percent, independent groups overlap in about 1 percent of installations and
            // the limit is 1.5. If the version did not enter the bucket, the same ids would go
            // first both times and the overlap would be the full 10 percent. Larger steps are left
            // out, as there the groups overlap heavily in any case.
            EXPECT_LT(100.0 * taking_both / INSTALLS, percent * percent / 100 + 0.5);
        }
    }
}

// The clock is fixed at noon on 2 May 2024, twelve hours into the 10 percent step of the schedule
// used below, so the outcome doesn't change with the day the test runs.
UpdaterSettings client(std::string install_id) {
    UpdaterSettings settings;
    settings.current_version = semver::Version::parse("1.5.12").value();
    settings.target = "linux";
    settings.arch = "x86_64";
    settings.install_id = std::move(install_id);
    settings.now = at("2024-05-02T12:00:00Z");
    return settings;
}

// Which of several installations takes a release on the schedule and when asked, as a table.
TEST(Rollout, WhatACheckTakesFromAManifest) {
    // Buckets for 1.6.0: "early" is below 1%, "late" above 50%.
    std::string early, late;
    // Buckets depend on nothing but the id and the version, so this search finds the same two ids
    // on each run. About one id in a hundred is below 0.01, so it ends soon; ids between the two
    // bounds are passed over. The wide gap keeps `early` inside and `late` outside a 10 percent
    // share.
    for (int i = 0; early.empty() || late.empty(); ++i) {
        const std::string id = "id" + std::to_string(i);
        const double bucket = rollout_bucket(id, "1.6.0");
        if (bucket < 0.01 && early.empty()) {
            early = id;
        } else if (bucket > 0.5 && late.empty()) {
            late = id;
        }
    }
    // At the client's fixed time the second step is in force and the third is a week off, so the
    // share is 0.10.
    const Json ten_percent = {{{"at", "2024-05-01T00:00:00Z"}, {"percent", 1}},
                              {{"at", "2024-05-02T00:00:00Z"}, {"percent", 10}},
                              {{"at", "2024-05-09T00:00:00Z"}, {"percent", 100}}};
    const Json base = {
        {"version", "1.6.0"}, {"url", "https://example.com/p.tgz"}, {"signature", "c2ln"}};
    struct Case {
        std::string name;
        Json fields;
        std::string install_id;
        CheckKind kind;
        std::string expected;  // "take", or "held <reason>"
    };
    // Asking by hand gets past the schedule, but not past a halt or fields that can't be read. A
    // scheduled check without an install id has no bucket to go by and is held as if its turn had
    // not come.
    const std::vector<Case> cases = {
        {"no schedule", Json::object(), late, CheckKind::Scheduled, "take"},
        {"early in the 10% step", {{"rollout", ten_percent}}, early, CheckKind::Scheduled, "take"},
        {"late in the 10% step",
         {{"rollout", ten_percent}},
         late,
         CheckKind::Scheduled,
         "held not yet"},
        {"without an id", {{"rollout", ten_percent}}, "", CheckKind::Scheduled, "held not yet"},
        {"asked for", {{"rollout", ten_percent}}, late, CheckKind::Manual, "take"},
        {"halted",
         {{"halted", true}, {"rollout", ten_percent}},
         early,
         CheckKind::Scheduled,
         "held halted"},
        {"halted, asked for", {{"halted", true}}, early, CheckKind::Manual, "held halted"},
        {"unreadable", {{"rollout", "10%"}}, early, CheckKind::Scheduled, "held unreadable"},
        {"unreadable, asked for", {{"halted", "no"}}, early, CheckKind::Manual, "held unreadable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json raw = base;
        // The case's fields are added to a copy, so one row's `halted` or `rollout` doesn't carry
        // over to the next.
        raw.update(c.fields);
        auto manifest = read_manifest(raw.dump(), client("").platform_keys());
        // This must hold for the unreadable rows as well: bad rollout fields don't make the
        // manifest fail, they come out later as a hold from decide_offer.
        ASSERT_TRUE(manifest) << manifest.error().message;
        auto outcome = decide_offer(std::move(*manifest), client(c.install_id), c.kind);
        ASSERT_TRUE(outcome) << outcome.error().message;
        // A hold overwrites "take", so an outcome that both offered and held the release would
        // fail the rows that expect it to be taken. "nothing" matches no row, which catches an
        // outcome with neither.
        std::string got = outcome->offer ? "take" : "nothing";
        for (const HeldRelease& held : outcome->held) {
            EXPECT_EQ(held.version, "1.6.0");
            got = held.reason == HoldReason::Halted   ? "held halted"
                  : held.reason == HoldReason::NotYet ? "held not yet"
                                                      : "held unreadable";
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(Rollout, ChannelNames) {
    for (std::string_view good : {"stable", "beta", "2024.q3", "early-access", "a_b"}) {
        EXPECT_TRUE(is_channel_name(good)) << good;
    }
    // The refused names cover the empty one, a capital, punctuation at the start, characters that
    // would change the meaning of a URL, and a name of 33 characters.
    for (std::string_view bad : {"", "Beta", "-beta", ".x", "be ta", "beta/x", "a?b=c",
                                 "abcdefghijklmnopqrstuvwxyz0123456"}) {
        EXPECT_FALSE(is_channel_name(bad)) << bad;
    }
}

}  // namespace
}  // namespace qel::update
