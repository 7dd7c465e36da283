// The probation of an installed update on real folders: the record, the launch count, the
// rollback that exchanges the bundles back and the commit; and the running shell's judge with
// short waits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "update/bundle/probation_record.h"
#include "update/task/probation.h"

namespace qel::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

class ProbationFolders : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qel-probation-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        data = root / "data";
        bundle = root / "apps" / "qel-ai";
        fs::create_directories(data);
        fs::create_directories(bundle);
        fs::create_directories(root / "apps" / "qel-ai.previous");
        write_text(bundle / "version", "1.6.0");
        write_text(root / "apps" / "qel-ai.previous" / "version", "1.5.12");
        write_text(data / "own-file", "the user's own");
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // 1.6.0 on probation after 1.5.12, as written before the restart (without a watch).
    void on_probation(int launches = PROBATION_LAUNCHES) {
        auto file = ProbationFile::open(data, OpenMode::Create);
        ASSERT_TRUE(file && *file);
        ProbationRecord& record = (*file)->record();
        record.version = "1.6.0";
        record.previous = "1.5.12";
        record.launches_left = launches;
        ASSERT_TRUE((*file)->save());
    }
    fs::path root, data, bundle;
};

TEST(ProbationRecord, ReadsBackWhatItWritesAndADamagedTextAsEmpty) {
    ProbationRecord record;
    record.version = "1.6.1";
    record.previous = "1.5.12";
    record.launches_left = 1;
    record.shell_pid = 42;
    record.watched = true;
    record.bad = {"1.6.0"};
    const ProbationRecord read = read_probation_json(probation_json(record));
    EXPECT_EQ(read.version, "1.6.1");
    EXPECT_EQ(read.previous, "1.5.12");
    EXPECT_EQ(read.launches_left, 1);
    EXPECT_EQ(read.shell_pid, 42);
    EXPECT_TRUE(read.watched);
    EXPECT_TRUE(read.is_bad("1.6.0"));
    for (const char* text : {"", "{", "[]", "{\"version\": 3, \"bad\": \"1.6.0\"}"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(read_probation_json(text).empty());
    }
}

TEST(ProbationRecord, OnlyANewerCommittedVersionClearsARolledBackOne) {
    const struct {
        const char* committed;
        bool still_bad;
    } cases[] = {{"1.6.1", false}, {"1.6.0-rc.1", true}, {"1.5.13", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.committed);
        ProbationRecord record;
        record.bad = {"1.6.0"};
        record.version = c.committed;
        record.commit();
        EXPECT_EQ(record.is_bad("1.6.0"), c.still_bad);
        EXPECT_FALSE(record.on_probation());
    }
}

TEST_F(ProbationFolders, TheSecondLaunchWithoutACommitRollsBack) {
    on_probation();
    const fs::path executable = bundle / "qel-ai-desktop";
    EXPECT_EQ(count_launch(data, executable, "1.5.12"), LaunchVerdict::None);
    EXPECT_EQ(count_launch(data, executable, "1.6.0"), LaunchVerdict::OnProbation);
    EXPECT_EQ(count_launch(data, executable, "1.6.0"), LaunchVerdict::RollBack);
}

TEST_F(ProbationFolders, ARollbackExchangesTheBundlesBackAndRecordsTheVersionOnce) {
    on_probation();
    ASSERT_TRUE(roll_back(data, bundle, "1.6.0", "its backend ended during probation"));
    EXPECT_EQ(read_text(bundle / "version"), "1.5.12");
    EXPECT_FALSE(fs::exists(root / "apps" / "qel-ai.previous"));
    EXPECT_EQ(read_text(data / "own-file"), "the user's own");
    EXPECT_EQ(fs::status(data / PROBATION_FILE).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(rolled_back_here(data, "1.6.0"));
    EXPECT_FALSE(rolled_back_here(data, "1.6.1"));
    // No second rollback: the version is no longer on probation.
    EXPECT_FALSE(roll_back(data, bundle, "1.6.0", "again"));
    auto notice = take_rollback_notice(data);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->version, "1.6.0");
    EXPECT_EQ(notice->cause, "its backend ended during probation");
    EXPECT_FALSE(take_rollback_notice(data));
    EXPECT_TRUE(rolled_back_here(data, "1.6.0"));
}

TEST_F(ProbationFolders, ACommitRemovesThePreviousBundleAndTheRecord) {
    on_probation();
    ASSERT_TRUE(commit(data, bundle, "1.6.0"));
    EXPECT_EQ(read_text(bundle / "version"), "1.6.0");
    EXPECT_FALSE(fs::exists(root / "apps" / "qel-ai.previous"));
    EXPECT_FALSE(fs::exists(data / PROBATION_FILE));
    EXPECT_EQ(read_text(data / "own-file"), "the user's own");
}

TEST_F(ProbationFolders, WithoutAPreviousBundleThereIsNoProbation) {
    fs::remove_all(root / "apps" / "qel-ai.previous");
    EXPECT_FALSE(begin_probation(data, bundle, "1.6.0", "1.5.12", {}, [](std::string_view) {}));
    EXPECT_FALSE(fs::exists(data / PROBATION_FILE));
}

// Anything but a regular file at the record's path or its lock's (a FIFO the backend made, say)
// is no record: a launch neither hangs on it nor fails, and a new probation replaces it.
TEST_F(ProbationFolders, AFifoInPlaceOfTheRecordHangsNoLaunch) {
    const fs::path executable = bundle / "qel-ai-desktop";
    for (const char* name : {PROBATION_FILE.data(), PROBATION_LOCK_FILE.data()}) {
        SCOPED_TRACE(name);
        std::error_code ignored;
        fs::remove(data / PROBATION_FILE, ignored);
        fs::remove(data / PROBATION_LOCK_FILE, ignored);
        if (name != PROBATION_FILE) {
            on_probation();
            fs::remove(data / PROBATION_LOCK_FILE);
        }
        ASSERT_EQ(::mkfifo((data / name).c_str(), 0600), 0);
        auto launch = std::async(std::launch::async, [&] {
            return std::pair(count_launch(data, executable, "1.6.0"),
                             rolled_back_here(data, "1.6.0"));
        });
        ASSERT_EQ(launch.wait_for(60s), std::future_status::ready) << "the launch hangs";
        EXPECT_EQ(launch.get(), std::pair(LaunchVerdict::None, false));
    }
    fs::remove(data / PROBATION_LOCK_FILE);
    fs::remove(data / PROBATION_FILE);
    ASSERT_EQ(::mkfifo((data / PROBATION_FILE).c_str(), 0600), 0);
    ASSERT_TRUE(begin_probation(data, bundle, "1.6.0", "1.5.12", {}, [](std::string_view) {}));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data / PROBATION_FILE)));
    EXPECT_TRUE(update::on_probation(data, "1.6.0"));
}

// The record is replaced whole by a rename, never truncated and rewritten: a reader holding the
// old file reads it whole, and no temporary file is left.
TEST_F(ProbationFolders, TheRecordIsReplacedWholeNeverRewrittenInPlace) {
    on_probation();
    const std::string before = read_text(data / PROBATION_FILE);
    std::ifstream old_file(data / PROBATION_FILE);
    EXPECT_EQ(count_launch(data, bundle / "qel-ai-desktop", "1.6.0"), LaunchVerdict::OnProbation);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old_file), {}), before);
    EXPECT_NE(read_text(data / PROBATION_FILE), before);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(data)) {
        names.insert(entry.path().filename());
    }
    EXPECT_EQ(names, (std::set<std::string>{"own-file", "probation.json", "probation.json.lock"}));
}

// A rollback killed after it recorded the version and before the exchange: the version is
// already never to be taken again, and the next launch, with no launch left, finishes it.
TEST_F(ProbationFolders, ARollbackCutShortBeforeTheExchangeIsFinishedByTheNextLaunch) {
    on_probation();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ReplaceOptions options;
        options.before_rename = [&](RenameStep, const fs::path&, const fs::path&) {
            (void)!::write(ready[1], "x", 1);
            for (;;) {
                ::pause();
            }
            return std::error_code();
        };
        (void)roll_back(data, bundle, "1.6.0", "its backend ended during probation", options);
        ::_exit(1);
    }
    ::close(ready[1]);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    EXPECT_EQ(read_text(bundle / "version"), "1.6.0");
    EXPECT_TRUE(rolled_back_here(data, "1.6.0"));
    EXPECT_EQ(count_launch(data, bundle / "qel-ai-desktop", "1.6.0"), LaunchVerdict::RollBack);
    ASSERT_TRUE(roll_back(data, bundle, "1.6.0", "its shell ended before it was committed"));
    EXPECT_EQ(read_text(bundle / "version"), "1.5.12");
    EXPECT_TRUE(rolled_back_here(data, "1.6.0"));
}

// On a shared install (one with a commits folder of root's) the commit of one person's
// instance stands for everyone: another person's stale launch count ends its own probation
// instead of rolling back. What was rolled back on the install counts for everyone too.
TEST_F(ProbationFolders, OnASharedInstallACommitStandsAgainstAnotherPersonsStaleCount) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a commits folder of root's needs root";
    }
    const fs::path apps = root / "apps", person_b = root / "data-b";
    EXPECT_FALSE(judges_for_install(bundle, "1.6.0")) << "a per-user install";
    fs::create_directory(apps / "qel-ai.committed");
    ::chmod((apps / "qel-ai.committed").c_str(), 01777);
    fs::create_directories(person_b);

    // A installed 1.6.0 and quit before its commit; B's instance then runs and commits it.
    on_probation(1);
    EXPECT_TRUE(judges_for_install(bundle, "1.6.0"));
    ASSERT_TRUE(commit_on_install(bundle, "1.6.0"));
    EXPECT_FALSE(judges_for_install(bundle, "1.6.0"));

    // A's next launch is its last one: no rollback, and A's probation ends as committed.
    EXPECT_EQ(count_launch(data, bundle / "qel-ai-desktop", "1.6.0"), LaunchVerdict::RollBack);
    const auto refused = roll_back(data, bundle, "1.6.0", "it was not committed within 2 launches");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("committed on this install"), std::string::npos);
    EXPECT_EQ(read_text(bundle / "version"), "1.6.0");
    EXPECT_TRUE(fs::exists(apps / "qel-ai.previous"));
    EXPECT_FALSE(update::on_probation(data, "1.6.0"));
    EXPECT_FALSE(rolled_back_here(data, "1.6.0"));

    // The install's list of rollbacks, which only the swap helper writes, holds for B as well.
    write_text(apps / "qel-ai.rolled-back", "1.6.1\nnot a version\n");
    EXPECT_TRUE(rolled_back_on_install(bundle, "1.6.1"));
    EXPECT_FALSE(rolled_back_on_install(bundle, "1.6.0"));
    EXPECT_FALSE(rolled_back_here(person_b, "1.6.1"));
}

// The judge with short waits: what the backend does, and what the judge then decides.
TEST(ProbationJudge, CommitsAHealthyBackendAndRollsBackAFailingOne) {
    enum class Backend { ReadyAndLoaded, EndsAfterReady, NeverReady, Quits };
    const struct {
        const char* name;
        Backend backend;
        const char* verdict;
    } cases[] = {
        {"healthy", Backend::ReadyAndLoaded, "commit"},
        {"ends", Backend::EndsAfterReady, "its backend ended during probation"},
        {"never ready", Backend::NeverReady, "its backend gave no ready line within 0 s"},
        {"the user quits", Backend::Quits, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string verdict;
        std::atomic<bool> loaded = false;
        ProbationJudge judge({.page_loaded = [&] { return loaded.load(); },
                              .commit = [&](std::chrono::milliseconds) { verdict = "commit"; },
                              .roll_back = [&](const std::string& cause) { verdict = cause; }},
                             300ms, c.backend == Backend::NeverReady ? 400ms : 20s);
        std::jthread thread([&](std::stop_token stop) { judge.run(stop); });
        if (c.backend != Backend::NeverReady) {
            judge.backend_ready();
            loaded = true;
        }
        if (c.backend == Backend::EndsAfterReady) {
            judge.backend_ended();
        }
        if (c.backend == Backend::Quits) {
            judge.stand_down();
            judge.backend_ended();
        }
        thread.join();
        EXPECT_EQ(verdict, c.verdict);
    }
}

}  // namespace
}  // namespace qel::update
