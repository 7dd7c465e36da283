// The update task's schedule and cycles, and the install request, with the facility and the
// clock replaced.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "config/app_context.h"
#include "fake_updates.h"
#include "shell/diagnostic_log.h"
#include "shell/os/posix_fd.h"
#include "update/bundle/bundle_replace.h"
#include "update/task/self_update.h"

namespace qel::update::test {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using Strings = std::vector<std::string>;

const std::string SIGNATURE_FAILED = "The signature verification failed";

// Members are initialised in the order they are declared, so clock has to stand before updates,
// which takes its address, and updates, pending and lines before parts, which is built from all
// three.
struct Rig {
    FakeClock clock;
    FakeUpdates updates{&clock};
    Pending pending;
    Lines lines;
    UpdateParts parts = lines.parts(updates, pending);

    Rig() { updates.watched = &pending; }

    // Runs the loop until it has waited `waits` times: the first delay, then one interval
    // after each cycle.
    void run_cycles(int cycles) {
        // The first delay counts as a wait, so the number passed is also the number of cycles: 3
        // gives three checks and 0 gives none. The loop runs on the calling thread and has
        // returned before a test reads any result.
        FakeSleeper sleeper(clock, cycles);
        run_update_loop(parts, sleeper);
    }
    // Sets up the state that an earlier download would have left, without a log line or a notice,
    // so a test's expected lines start from nothing. It replaces whatever was pending.
    void hold(const std::string& version) {
        std::lock_guard lock(pending.mutex);
        pending.update = PendingUpdate{announced(version), package_of(version)};
    }
};

TEST(UpdateSchedule, FirstCheckAfterTwentySecondsThenThreeHoursAfterEachCycleEnds) {
    EXPECT_EQ(FIRST_CHECK_DELAY, seconds(20));
    EXPECT_EQ(CHECK_INTERVAL, seconds(10800));

    Rig rig;
    // Each cycle takes a while on the clock: the next starts 3 hours after it has ended.
    rig.updates.cycles = {Cycle{.takes = minutes(7)}, Cycle{.takes = minutes(50)},
                          Cycle{.takes = minutes(1)}};
    rig.run_cycles(3);
    // The interval counts from the end of a cycle. The second check comes at 20 s + 7 min + 3 h =
    // 11240 s, the third at 20 s + 57 min + 6 h = 25040 s, where 57 is 7 + 50. The minute taken by
    // the last cycle shows in no check time.
    EXPECT_EQ(rig.updates.check_times,
              (std::vector<milliseconds>{seconds(20), seconds(20) + minutes(7) + hours(3),
                                         seconds(20) + minutes(57) + hours(6)}));
    EXPECT_TRUE(rig.lines.log().empty());
    EXPECT_TRUE(rig.lines.backend().empty());
}

TEST(UpdateSchedule, NoCheckBeforeTheFirstDelayHasPassed) {
    Rig rig;
    rig.run_cycles(0);
    EXPECT_TRUE(rig.updates.check_times.empty());
}

TEST(UpdateCycle, NewVersionIsDownloadedKeptAndAnnouncedThenOnlyAnnouncedAgain) {
    Rig rig;
    rig.updates.cycles = {Cycle{.announce = "1.6.0"}, Cycle{.announce = "1.6.0"},
                          Cycle{.announce = "1.6.0"}};
    rig.run_cycles(3);
    // Downloaded once; the notice repeats every cycle that finds it pending.
    EXPECT_EQ(rig.updates.downloads, Strings{"1.6.0"});
    EXPECT_EQ(rig.lines.log(), Strings{"[qel] update 1.6.0 downloaded"});
    EXPECT_EQ(rig.lines.backend(),
              (Strings{"update-ready 1.6.0", "update-ready 1.6.0", "update-ready 1.6.0"}));
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(rig.pending.update);
    EXPECT_EQ(rig.pending.update->file, package_of("1.6.0"));
    EXPECT_EQ(rig.updates.held_during_work, 0);
}

TEST(UpdateCycle, NewerVersionReplacesThePendingOneOnlyOnceVerified) {
    Rig rig;
    rig.hold("1.6.0");
    std::vector<std::optional<std::string>> pending_while_downloading;
    // Called in the middle of each download. Both entries must read 1.6.0: a new package may take
    // the old one's place only after its download has passed, so a failure leaves something to
    // install.
    auto note = [&] { pending_while_downloading.push_back(pending_version(rig.pending)); };
    rig.updates.cycles = {
        // The signature of 1.7.0 fails: 1.6.0 stays, no notice.
        Cycle{.announce = "1.7.0", .download_error = SIGNATURE_FAILED, .during_download = note},
        // The next cycle downloads 1.7.0 again; it passes and replaces 1.6.0.
        Cycle{.announce = "1.7.0", .during_download = note},
    };
    rig.run_cycles(2);
    EXPECT_EQ(pending_while_downloading,
              (std::vector<std::optional<std::string>>{"1.6.0", "1.6.0"}));
    // The fake lists attempts, not successes: the first 1.7.0 is the one whose signature failed.
    EXPECT_EQ(rig.updates.downloads, (Strings{"1.7.0", "1.7.0"}));
    EXPECT_EQ(rig.lines.log(), (Strings{"[qel] update check: " + SIGNATURE_FAILED,
                                        "[qel] update 1.7.0 downloaded"}));
    // The failed cycle ends without announcing the 1.6.0 that is still pending, so the single
    // notice comes from the second cycle.
    EXPECT_EQ(rig.lines.backend(), Strings{"update-ready 1.7.0"});
    ASSERT_TRUE(rig.pending.update);
    EXPECT_EQ(rig.pending.update->file, package_of("1.7.0"));
    EXPECT_EQ(rig.updates.held_during_work, 0);
}

// Cycles that fail or find nothing: one line each for a failure, no notice, Pending as it was.
TEST(UpdateCycle, FailuresAndNoUpdateLeaveThePendingUpdateUnannounced) {
    // The log field holds the lines of a single cycle; the loop below repeats them once for each
    // of the three cycles.
    struct Case {
        const char* name;
        Cycle cycle;
        Strings log;
    };
    // The last case keeps its \r\n in the expected log: the update task passes the message on as
    // it is, and the escaping happens in write_diagnostic_line, tested further down.
    const std::vector<Case> cases = {
        {"no newer version", Cycle{}, {}},
        {"unreachable service",
         Cycle{.check_error = "Could not connect to server"},
         {"[qel] update check: Could not connect to server"}},
        {"no usable answer",
         Cycle{.check_error = "Could not fetch a valid release JSON from the remote"},
         {"[qel] update check: Could not fetch a valid release JSON from the remote"}},
        {"no endpoint",
         Cycle{.updater_error = "Updater does not have any endpoints set."},
         {"[qel] update check: Updater does not have any endpoints set."}},
        {"download status",
         Cycle{.announce = "1.7.0",
               .download_error = "Download request failed with status: 404 Not Found"},
         {"[qel] update check: Download request failed with status: 404 Not Found"}},
        {"message over two lines",
         Cycle{.check_error = "first\r\nsecond"},
         {"[qel] update check: first\r\nsecond"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.hold("1.6.0");
        // Three cycles, the same each time: exactly one line per failed cycle.
        rig.updates.cycles = {c.cycle, c.cycle, c.cycle};
        rig.run_cycles(3);
        Strings expected;
        for (int i = 0; i < 3; ++i) {
            expected.insert(expected.end(), c.log.begin(), c.log.end());
        }
        EXPECT_EQ(rig.lines.log(), expected);
        // Even the cycle that finds no newer version stays silent about the pending 1.6.0, since
        // these are scheduled cycles. A manual check with the same finding does announce it.
        EXPECT_TRUE(rig.lines.backend().empty());
        EXPECT_EQ(pending_version(rig.pending), "1.6.0");
        EXPECT_EQ(rig.pending.update->file, package_of("1.6.0"));
    }
}

TEST(UpdateCycle, NoNoticeWhenAnInstallTookTheUpdateAfterItWasStored) {
    Rig rig;
    // The install request takes the update between the store and the notice.
    rig.parts.log_line = [&](std::string_view) {
        std::lock_guard lock(rig.pending.mutex);
        rig.pending.update.reset();
    };
    rig.updates.cycles = {Cycle{.announce = "1.6.0"}};
    // The cycle still returns true. The notice has to depend on what is pending when it is sent,
    // not on what the cycle stored: otherwise the backend would offer an update that is already
    // gone.
    EXPECT_TRUE(check_for_update(rig.parts));
    EXPECT_TRUE(rig.lines.backend().empty());
}

TEST(DiagnosticLine, OneLineWithItsLineBreaksEscaped) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    shell::UniqueFd read_end(fds[0]), write_end(fds[1]);
    shell::write_diagnostic_line(write_end.get(), "[qel] update check: a\r\nb\nc");
    // With the write end closed, a read from an empty pipe returns 0 instead of blocking, so a
    // line that was never written fails the assertion below rather than hanging the test.
    write_end.reset();
    char buffer[128];
    ssize_t n = read(read_end.get(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    // Each \r and \n inside the message becomes four visible characters, \x0d or \x0a, and the one
    // real newline is the terminator. The doubled backslashes in the literal also keep the
    // compiler from reading the b after \x0a as another hex digit.
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)),
              "[qel] update check: a\\x0d\\x0ab\\x0ac\n");
}

TEST(InstallUpdate, NothingPendingAnswersNothingDownloaded) {
    Rig rig;
    // An empty Pending is answered to the backend but not logged, and the facility is not called
    // at all.
    EXPECT_EQ(install_update(rig.parts), InstallOutcome::NothingPending);
    EXPECT_EQ(rig.lines.backend(), Strings{"update-failed nothing downloaded"});
    EXPECT_TRUE(rig.lines.log().empty());
    EXPECT_FALSE(rig.pending.update);
    EXPECT_TRUE(rig.updates.installs.empty());
}

TEST(InstallUpdate, SuccessLeavesPendingEmptyAndSaysNothing) {
    Rig rig;
    rig.hold("1.6.0");
    rig.updates.install_errors = {""};
    EXPECT_EQ(install_update(rig.parts), InstallOutcome::Installed);
    // Installing takes the update out of Pending first and puts it back only on failure, so after
    // a success there is nothing left for a second request to install.
    EXPECT_FALSE(rig.pending.update);
    EXPECT_TRUE(rig.lines.backend().empty());
    EXPECT_TRUE(rig.lines.log().empty());
    ASSERT_EQ(rig.updates.installs.size(), 1u);
    EXPECT_EQ(rig.updates.installs[0].file, package_of("1.6.0"));
    EXPECT_EQ(rig.updates.held_during_work, 0);
}

TEST(InstallUpdate, FailureIsReportedAndASecondRequestRetriesTheSameUpdate) {
    Rig rig;
    rig.hold("1.6.0");
    // A tab divides an error into the message and its detail. The log gets both, joined by ": ",
    // with the newline kept; the notice gets the part before the tab, with the newline turned into
    // a space.
    rig.updates.install_errors = {SIGNATURE_FAILED,
                                  "Failed to move the new app\ninto place\tNot authorized"};
    // While the install runs, Pending is empty.
    std::vector<bool> empty_while_installing;
    rig.updates.during_install = [&] {
        // The negation tests whether the optional is empty, so true means that nothing was pending
        // at that moment.
        empty_while_installing.push_back(!pending_version(rig.pending));
    };

    EXPECT_EQ(install_update(rig.parts), InstallOutcome::Failed);
    // This request finds an update only because the failure before it put 1.6.0 back. If the
    // update were lost, the answer would be NothingPending and installs would hold one entry.
    EXPECT_EQ(install_update(rig.parts), InstallOutcome::Failed);
    EXPECT_EQ(
        rig.lines.log(),
        (Strings{"[qel] update install: " + SIGNATURE_FAILED,
                 "[qel] update install: Failed to move the new app\ninto place: Not authorized"}));
    // The notice stays one line on the backend's input, and its text is the message alone.
    EXPECT_EQ(rig.lines.backend(),
              (Strings{"update-failed " + SIGNATURE_FAILED,
                       "update-failed Failed to move the new app into place"}));
    ASSERT_EQ(rig.updates.installs.size(), 2u);
    for (const PendingUpdate& attempt : rig.updates.installs) {
        EXPECT_EQ(attempt.update.version, "1.6.0");
        EXPECT_EQ(attempt.file, package_of("1.6.0"));
    }
    EXPECT_EQ(empty_while_installing, (std::vector<bool>{true, true}));
    EXPECT_EQ(pending_version(rig.pending), "1.6.0");
    EXPECT_EQ(rig.updates.held_during_work, 0);
}

// The order traced here: the install takes 1.6.0, the cycle stores 1.7.0 in the empty Pending, the
// install fails, and 1.6.0 is written back over 1.7.0. The version the user asked to install is
// therefore the one a retry gets.
TEST(InstallUpdate, FailedInstallPutsBackTheTakenUpdateOverANewerDownload) {
    Rig rig;
    rig.hold("1.6.0");
    rig.updates.install_errors = {SIGNATURE_FAILED};
    // A cycle of the update task runs while the install is under way: it finds Pending empty
    // and stores 1.7.0.
    rig.updates.cycles = {Cycle{.announce = "1.7.0"}};
    std::optional<std::string> stored_meanwhile;
    rig.updates.during_install = [&] {
        // The cycle gets a thread of its own, as another task would have, and the join fixes its
        // place inside the install. If install_update held the mutex during the install, the cycle
        // could not store its update and the join would never return.
        std::thread cycle([&] { (void)check_for_update(rig.parts); });
        cycle.join();
        stored_meanwhile = pending_version(rig.pending);
    };
    EXPECT_EQ(install_update(rig.parts), InstallOutcome::Failed);
    EXPECT_EQ(stored_meanwhile, "1.7.0");
    ASSERT_TRUE(rig.pending.update);
    EXPECT_EQ(rig.pending.update->update.version, "1.6.0");
    EXPECT_EQ(rig.pending.update->file, package_of("1.6.0"));
    // The order matters as well: 1.7.0 is announced while the install is still running, and the
    // failure of 1.6.0 follows.
    EXPECT_EQ(rig.lines.backend(),
              (Strings{"update-ready 1.7.0", "update-failed " + SIGNATURE_FAILED}));
}

TEST(InstallUpdate, ASmallUpdateThatTheHelperRefusedIsNotKept) {
    for (const bool refused_by_helper : {true, false}) {
        SCOPED_TRACE(refused_by_helper ? "refused by the helper" : "dismissed");
        Rig rig;
        rig.hold("1.6.0");
        // Having a delta is what makes the held update a small one; its contents are left at their
        // defaults. No lock is needed, as no other thread runs in this test.
        rig.pending.update->delta = std::make_shared<const DeltaDownload>();
        // Both messages start with PRIVILEGED_FAILURE and differ only after the tab, so it is the
        // detail that decides whether the update is kept. The notice, cut at the tab, is the same
        // in both cases.
        rig.updates.install_errors = {
            std::string(PRIVILEGED_FAILURE) + "\t" +
            (refused_by_helper ? "the swap helper refused: no" : "the request was dismissed")};
        EXPECT_EQ(install_update(rig.parts), InstallOutcome::Failed);
        EXPECT_EQ(rig.lines.backend(), Strings{"update-failed " + std::string(PRIVILEGED_FAILURE)});
        // After a refusal by the helper, a retry with the same small update is ruled out by
        // dropping it; after a dismissed request the update stays for another try. The drop adds
        // the second log line expected below.
        EXPECT_EQ(rig.pending.update.has_value(), !refused_by_helper);
        EXPECT_EQ(rig.lines.log().size(), refused_by_helper ? 2u : 1u);
    }
}

// The application's sleeper: the time passes, or a stop request ends the wait at once.
TEST(UpdateSchedule, AStopRequestEndsTheSteadyWait) {
    std::stop_source unstopped;
    SteadySleeper short_wait(unstopped.get_token());
    EXPECT_TRUE(short_wait.wait(milliseconds(20)));

    // Declared before the thread, so it is destroyed after it: the jthread joins in its
    // destructor, and until then it may still write to the promise.
    std::promise<bool> result;
    std::jthread task([&result](std::stop_token stop) {
        SteadySleeper sleeper(stop);
        result.set_value(sleeper.wait(CHECK_INTERVAL));
    });
    // The stop may arrive before the sleeper is made, before it waits or during the wait. The
    // result must be false in each case.
    task.request_stop();
    auto answer = result.get_future();
    // The limit of 60 s lies far below the 3 hours asked for, so an answer within it shows that
    // the stop ended the wait.
    ASSERT_EQ(answer.wait_for(seconds(60)), std::future_status::ready);
    EXPECT_FALSE(answer.get());

    // A stop that was requested before the sleeper existed must count too: the wait returns false
    // without sleeping.
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(SteadySleeper(stopped.get_token()).wait(CHECK_INTERVAL));
}

// A release halted since its download: dropped at the next check, the backend told that
// nothing waits; a check that finds nothing newer says so only when it was asked for.
TEST(UpdateCycle, AHaltedPendingReleaseIsDroppedAndManualChecksAnswer) {
    Rig rig;
    rig.hold("1.6.0");
    // One cycle for each check_for_update call below, in order. Adding or removing a call shifts
    // the later ones onto the wrong cycle.
    rig.updates.cycles = {Cycle{.halted = "1.7.0"},
                          Cycle{.halted = "1.6.0"},
                          Cycle{},
                          Cycle{.halted = "1.6.0"},
                          Cycle{},
                          Cycle{.halted = "1.6.1"}};
    // A halt of another release leaves the pending one alone.
    ASSERT_TRUE(check_for_update(rig.parts));
    EXPECT_EQ(pending_version(rig.pending), "1.6.0");
    EXPECT_EQ(rig.lines.backend(), Strings{});
    // The halt is logged even though the halted version is not the pending one; only the backend
    // hears nothing.
    EXPECT_EQ(rig.lines.log(), Strings{"[qel] update 1.7.0: halted by its maker"});

    rig.lines.clear();
    ASSERT_TRUE(check_for_update(rig.parts));
    EXPECT_FALSE(rig.pending.update);
    // This is a scheduled check, which otherwise keeps quiet when it finds nothing. Dropping an
    // update is the exception, because the backend may still be offering it.
    EXPECT_EQ(rig.lines.backend(), Strings{"update-none"});
    EXPECT_EQ(rig.lines.log(), (Strings{"[qel] update 1.6.0: halted by its maker",
                                        "[qel] update 1.6.0: the downloaded update is dropped"}));

    // Nothing newer: silent on the schedule, "update-none" when asked; a pending update is
    // announced instead.
    rig.lines.clear();
    ASSERT_TRUE(check_for_update(rig.parts, CheckKind::Scheduled));
    EXPECT_EQ(rig.lines.backend(), Strings{});
    // This cycle reports 1.6.0 as halted again, but it was dropped above, so the "update-none"
    // here comes from the check being a manual one.
    ASSERT_TRUE(check_for_update(rig.parts, CheckKind::Manual));
    EXPECT_EQ(rig.lines.backend(), Strings{"update-none"});
    rig.hold("1.6.1");
    rig.lines.clear();
    ASSERT_TRUE(check_for_update(rig.parts, CheckKind::Manual));
    EXPECT_EQ(rig.lines.backend(), Strings{"update-ready 1.6.1"});
    // An asked check that drops the pending release answers once.
    rig.lines.clear();
    ASSERT_TRUE(check_for_update(rig.parts, CheckKind::Manual));
    EXPECT_FALSE(rig.pending.update);
    // Two reasons for "update-none" meet here, the drop and the manual check, and they must give
    // one line, not two.
    EXPECT_EQ(rig.lines.backend(), Strings{"update-none"});
    // The first two calls name no kind, so this also pins Scheduled as the default of
    // check_for_update.
    EXPECT_EQ(
        rig.updates.check_kinds,
        (std::vector<CheckKind>{CheckKind::Scheduled, CheckKind::Scheduled, CheckKind::Scheduled,
                                CheckKind::Manual, CheckKind::Manual, CheckKind::Manual}));
    EXPECT_EQ(rig.updates.held_during_work, 0);
}

// "QEL_UPDATE_CHECK" ends the application's wait at once, before the first delay as in the
// 3 hours after a cycle, and that cycle is a manual one; later waits are the schedule's again.
TEST(UpdateSchedule, AnAskedCheckEndsTheWaitAndRunsAManualCycle) {
    FakeUpdates updates;
    Pending pending;
    Lines lines;
    CheckRequests requests;
    UpdateParts parts = lines.parts(updates, pending);
    // The loop's parts and the sleeper get the same CheckRequests: one request has to end the wait
    // and also make the cycle that follows a manual one.
    parts.requests = &requests;
    updates.cycles = {Cycle{}, Cycle{.announce = "1.6.0"}};
    // Polls until the backend has that many lines, since the loop runs on another thread and in
    // real time. It returns the final comparison, so a line that arrives right at the deadline
    // still counts.
    auto wait_for = [&](std::size_t backend_lines) {
        const auto deadline = std::chrono::steady_clock::now() + seconds(60);
        while (lines.backend().size() < backend_lines &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(5));
        }
        return lines.backend().size() >= backend_lines;
    };
    // Asked twice before the task takes it: one check, which ends the first delay.
    requests.ask();
    requests.ask();
    std::jthread task([&](std::stop_token stop) {
        parts.stop = stop;
        SteadySleeper sleeper(stop, &requests);
        run_update_loop(parts, sleeper);
    });
    // The first cycle's answer has to be in before the next request. A request made earlier could
    // merge with the two above, and the second cycle would then be 3 hours away.
    ASSERT_TRUE(wait_for(1));
    // Asked again: it ends the 3 hours' wait.
    requests.ask();
    ASSERT_TRUE(wait_for(2));
    task.request_stop();
    // Joined before the results are compared, so that the loop no longer changes them.
    task.join();
    EXPECT_EQ(lines.backend(), (Strings{"update-none", "update-ready 1.6.0"}));
    // Exactly two entries: the two requests at the start made one check, the later one made the
    // other.
    EXPECT_EQ(updates.check_kinds, (std::vector<CheckKind>{CheckKind::Manual, CheckKind::Manual}));
}

TEST(InstallNotice, FailureNoticeStaysOneLine) {
    EXPECT_EQ(update_failed_notice(NOTHING_DOWNLOADED), "update-failed nothing downloaded");
    EXPECT_EQ(update_failed_notice("signature invalid"), "update-failed signature invalid");
    // Each \r and each \n becomes a space of its own, so \r\n gives two. Left in, the newline
    // would make "quit" a separate line on the backend's input.
    EXPECT_EQ(update_failed_notice("bad\r\npackage\nquit\r"), "update-failed bad  package quit ");
}

// The self-update facility's settings come from the configuration's typed values once; the
// updater checks them when it is made.
TEST(SelfUpdateSettings, TheCompiledInValuesMakeTheUpdater) {
    const UpdaterSettings compiled = updater_settings(config::app_context(), "/opt/qel-ai/qel");
    // Two keys for one platform, with the one that names the package kind ahead of the general
    // one.
    EXPECT_EQ(compiled.platform_keys(), (Strings{"linux-x86_64-app", "linux-x86_64"}));
    EXPECT_TRUE(compiled.require_signed_version);
    EXPECT_EQ(compiled.current_version, config::app_context().package.version);

    config::BuildValues values = config::compiled_build_values();
    values.version = "1.6.0-rc.1";
    // The {{current_version}} placeholder must reach the settings unexpanded, as the endpoints
    // comparison below checks.
    values.update_endpoint = "https://qel.ai/api/desktop/update?current={{current_version}}";
    values.update_pubkey = "a2V5";
    values.update_ca_file = "/etc/qel/ca.pem";
    auto context = config::build_app_context(values, {}, {});
    ASSERT_TRUE(context) << context.error().message;
    UpdaterSettings settings = updater_settings(*context, "/opt/qel-ai/qel");
    EXPECT_EQ(settings.endpoints, Strings{std::string(values.update_endpoint)});
    EXPECT_EQ(settings.pubkey, "a2V5");
    EXPECT_EQ(settings.current_version.to_string(), "1.6.0-rc.1");
    EXPECT_EQ(settings.http.ca_file, "/etc/qel/ca.pem");
    EXPECT_EQ(settings.executable_path, "/opt/qel-ai/qel");
    EXPECT_TRUE(Updater::create(settings));

    // The configuration accepts a plain http endpoint; the refusal comes from Updater::create.
    // That is why the context is asserted to be good before the updater is expected to fail.
    values.update_endpoint = "http://qel.ai/u";
    context = config::build_app_context(values, {}, {});
    ASSERT_TRUE(context) << context.error().message;
    auto refused = Updater::create(updater_settings(*context, "/opt/qel-ai/qel"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "The configured updater endpoint must use a secure protocol like `https`.");
}

}  // namespace
}  // namespace qel::update::test

namespace qel::update::test {
namespace {

using std::chrono::seconds;
using Strings = std::vector<std::string>;

// 5 × 1048576 = 5242880 bytes, the number that the expected notices and log lines spell out. It
// has to stay above METERED_DOWNLOAD_LIMIT for the deferrals to happen.
constexpr std::uint64_t LARGE = 5 << 20;

// On a metered connection a scheduled cycle defers a large download and tells the backend once
// per version; a small one, a manual check and an unmetered connection download.
TEST(MeteredConnection, ScheduledChecksDeferLargeDownloadsAndTellOncePerVersion) {
    FakeUpdates updates;
    Pending pending;
    Lines lines;
    UpdateParts parts = lines.parts(updates, pending);
    bool metered = true;
    // Captures by reference, so the test can end the metering later by changing the variable.
    parts.metered = [&] { return metered; };
    struct Step {
        const char* name;
        CheckKind kind;
        Cycle cycle;
        Strings backend;
        std::optional<std::string> pending;
    };
    const std::string deferred_log =
        " bytes; not downloaded on a metered connection until it is asked for or the connection "
        "is no longer metered";
    // The steps build on each other: the second is silent because the first has told of 1.6.0, and
    // the fourth still announces the 1.6.1 that the third downloaded. The third has exactly the
    // limit as its size, so the limit itself still downloads and only a larger size is deferred.
    const std::vector<Step> steps = {
        {"a large download is deferred and told",
         CheckKind::Scheduled,
         Cycle{.announce = "1.6.0", .size = LARGE},
         {"update-deferred metered 1.6.0 5242880"},
         std::nullopt},
        {"the same version is not told again",
         CheckKind::Scheduled,
         Cycle{.announce = "1.6.0", .size = LARGE},
         {},
         std::nullopt},
        {"a download of 1 MiB starts",
         CheckKind::Scheduled,
         Cycle{.announce = "1.6.1", .size = METERED_DOWNLOAD_LIMIT},
         {"update-ready 1.6.1"},
         "1.6.1"},
        {"a newer version is told, and the pending one still announced",
         CheckKind::Scheduled,
         Cycle{.announce = "1.7.0", .size = LARGE},
         {"update-deferred metered 1.7.0 5242880", "update-ready 1.6.1"},
         "1.6.1"},
        {"an asked check downloads it all the same",
         CheckKind::Manual,
         Cycle{.announce = "1.7.0", .size = LARGE},
         {"update-ready 1.7.0"},
         "1.7.0"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        lines.clear();
        updates.cycles = {step.cycle};
        ASSERT_TRUE(check_for_update(parts, step.kind));
        EXPECT_EQ(lines.backend(), step.backend);
        EXPECT_EQ(pending_version(pending), step.pending);
    }
    // 1.6.0 is missing because it was only ever deferred, and 1.7.0 appears once, from the manual
    // check.
    EXPECT_EQ(updates.downloads, (Strings{"1.6.1", "1.7.0"}));

    // Unmetered, a scheduled check downloads whatever its size.
    lines.clear();
    metered = false;
    updates.cycles = {Cycle{.announce = "1.8.0", .size = LARGE}};
    ASSERT_TRUE(check_for_update(parts));
    EXPECT_EQ(lines.backend(), Strings{"update-ready 1.8.0"});
    EXPECT_EQ(updates.downloads.back(), "1.8.0");
}

TEST(MeteredConnection, DeferralsAreLoggedOncePerVersion) {
    FakeUpdates updates;
    Pending pending;
    Lines lines;
    UpdateParts parts = lines.parts(updates, pending);
    parts.metered = [] { return true; };
    updates.cycles = {Cycle{.announce = "1.6.0", .size = LARGE},
                      Cycle{.announce = "1.6.0", .size = LARGE}};
    ASSERT_TRUE(check_for_update(parts));
    ASSERT_TRUE(check_for_update(parts));
    // One entry for two cycles. The adjacent literals join into a single log line.
    EXPECT_EQ(lines.log(), Strings{"[qel] update 1.6.0: 5242880 bytes; not downloaded on a metered "
                                   "connection until it is asked for or the connection is no "
                                   "longer metered"});
}

// A connection that is no longer metered ends the 3 hours' wait after a deferral, and the
// cycle it starts is a scheduled one, which downloads now.
TEST(MeteredConnection, TheEndOfMeteringWakesTheDeferredDownload) {
    FakeUpdates updates;
    Pending pending;
    Lines lines;
    CheckRequests requests;
    UpdateParts parts = lines.parts(updates, pending);
    parts.requests = &requests;
    // Atomic because the test thread changes it while the loop's thread reads it.
    std::atomic<bool> metered = true;
    parts.metered = [&] { return metered.load(); };
    updates.cycles = {Cycle{.announce = "1.6.0", .size = LARGE},
                      Cycle{.announce = "1.6.0", .size = LARGE}};

    // The first delay passes at once; the wait after the first cycle is the application's.
    class FirstAtOnce : public Sleeper {
    public:
        FirstAtOnce(std::stop_token stop, CheckRequests& requests) : m_steady(stop, &requests) {}
        bool wait(std::chrono::milliseconds duration) override {
            // The first call finds m_waits at 0 and returns true without sleeping; the second
            // finds 1 and goes to the SteadySleeper, which a request or a stop can end.
            return m_waits++ == 0 || m_steady.wait(duration);
        }

    private:
        SteadySleeper m_steady;
        int m_waits = 0;
    };
    auto wait_for = [&](const std::string& line) {
        const auto deadline = std::chrono::steady_clock::now() + seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            // Works on one copy of the lines, so that begin and end belong to the same container
            // while the loop's thread may be adding to the original.
            const Strings sent = lines.backend();
            if (std::find(sent.begin(), sent.end(), line) != sent.end()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    // Declared after everything it uses. If an assertion below leaves the test early, the
    // jthread's destructor requests the stop and joins while those objects still exist.
    std::jthread task([&](std::stop_token stop) {
        UpdateParts running = parts;
        running.stop = stop;
        FirstAtOnce sleeper(stop, requests);
        run_update_loop(running, sleeper);
    });
    // Waiting for the deferral makes sure that the first cycle saw a metered connection. Were the
    // flag cleared sooner, that cycle would download at once and the wake-up would go untested.
    ASSERT_TRUE(wait_for("update-deferred metered 1.6.0 5242880"));
    // The flag has to change before the wake-up: a cycle woken first could still read true, defer
    // again and leave the loop waiting for 3 hours.
    metered = false;
    requests.unmetered();
    EXPECT_TRUE(wait_for("update-ready 1.6.0"));
    task.request_stop();
    task.join();
    EXPECT_EQ(updates.check_kinds,
              (std::vector<CheckKind>{CheckKind::Scheduled, CheckKind::Scheduled}));
    EXPECT_EQ(updates.downloads, Strings{"1.6.0"});
}

// The client's chunks reach the backend paced, the first at once, then the completion before
// the announcement.
TEST(DownloadProgress, TheFirstChunkAndTheCompletionAreTold) {
    FakeUpdates updates;
    Pending pending;
    Lines lines;
    UpdateParts parts = lines.parts(updates, pending);
    // The chunk values are running totals out of the size of 300, not the length of each chunk.
    updates.cycles = {Cycle{.announce = "1.6.0", .size = 300, .chunks_done = {100, 200, 300}}};
    ASSERT_TRUE(check_for_update(parts));
    const Strings sent = lines.backend();
    // Three lines are certain: the first chunk, the completion and the announcement. The one for
    // 200 depends on the pacing, so the checks count from both ends and allow a fourth line
    // between them.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent.front(), "update-progress 1.6.0 100 300");
    EXPECT_EQ(sent[sent.size() - 2], "update-progress 1.6.0 300 300");
    EXPECT_EQ(sent.back(), "update-ready 1.6.0");
    for (const std::string& line : sent) {
        EXPECT_TRUE(line.starts_with("update-progress 1.6.0 ") || line == "update-ready 1.6.0")
            << line;
    }
}

}  // namespace
}  // namespace qel::update::test
