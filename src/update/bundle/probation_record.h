#pragma once
// The probation record: probation.json in the data folder (0600). It names the version on
// probation after an update, the version it replaced, the launches it has left and the shell
// that runs it; the versions rolled back on this computer, which are never installed again;
// and the rollback whose notice the previous version has yet to give. The shell and the swap
// helper's watcher both change it, each under an exclusive lock on probation.json.lock, and
// replace it whole.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "shell/os/posix_fd.h"

namespace qel::update {

inline constexpr std::string_view PROBATION_FILE = "probation.json";

// Launches that a new version has to be committed in: the restart after the install is the
// first.
inline constexpr int PROBATION_LAUNCHES = 2;

struct ProbationRecord {
    // On probation: the new version (empty when none is), the version before it, the launches
    // left, the process that runs it, and whether the watcher judges that process.
    std::string version;
    std::string previous;
    int launches_left = 0;
    int shell_pid = 0;
    bool watched = false;
    // Versions rolled back here; an update to one of them is never taken.
    std::vector<std::string> bad;
    // The rollback that the previous version has yet to tell its backend about, and its cause.
    std::string rolled_back;
    std::string cause;

    bool on_probation() const { return !version.empty(); }
    // Any thread. Whether `candidate` was rolled back here.
    bool is_bad(std::string_view candidate) const;
    // Any thread. Records `version` as bad, with no launch left, before the bundles are
    // exchanged back: a rollback cut short there is taken up by the next launch's count, and
    // the version is never offered again whatever happens.
    void begin_roll_back();
    // Any thread. Ends the probation of `version` as rolled back for `cause`: it is recorded
    // as bad, and as the rollback to be told.
    void roll_back(std::string cause_text);
    // Any thread. Ends the probation as committed; versions rolled back that are not newer
    // than the committed one are forgotten, since nothing older is ever offered again.
    void commit();
    bool empty() const { return !on_probation() && bad.empty() && rolled_back.empty(); }
};

// Pure; any thread. The record as JSON, and back; a text that is not a record reads as the
// empty record, so a damaged file never stops a start.
std::string probation_json(const ProbationRecord& record);
ProbationRecord read_probation_json(std::string_view text);

enum class OpenMode { Existing, Create };

// The lock beside the record: the record itself is replaced whole by a rename, so the lock
// lives on a file of its own that is never replaced.
inline constexpr std::string_view PROBATION_LOCK_FILE = "probation.json.lock";

// The record's file, read under an exclusive lock (flock) on PROBATION_LOCK_FILE that is held
// for as long as this lives. Any thread; one owner at a time. Blocks while another process
// holds the lock. Only a regular file is read, opened without blocking and without following a
// link: anything else at the record's path (a FIFO, a folder) reads as no record.
class ProbationFile {
public:
    // `data_dir`'s probation.json. Existing: none (std::nullopt) when there is no record.
    static std::expected<std::optional<ProbationFile>, Error> open(
        const std::filesystem::path& data_dir, OpenMode mode);
    ProbationRecord& record() { return m_record; }
    // Writes the record to a new file, flushes it and renames it over the record, so that a
    // kill or a power cut leaves the old record or the new one whole; an empty record removes
    // the file.
    std::expected<void, Error> save();

private:
    ProbationFile(shell::UniqueFd lock, shell::UniqueFd record_lock, std::filesystem::path path,
                  ProbationRecord record)
        : m_lock(std::move(lock)),
          m_record_lock(std::move(record_lock)),
          m_path(std::move(path)),
          m_record(std::move(record)) {}
    shell::UniqueFd m_lock;
    // The record file as it was opened, locked too: versions before the lock file locked the
    // record itself, and one of them may still be running (a previous version's watch).
    shell::UniqueFd m_record_lock;
    std::filesystem::path m_path;
    ProbationRecord m_record;
};

}  // namespace qel::update
