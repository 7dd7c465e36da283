/*
 * Keeps the probation state of an update and carries it between processes as a JSON file.
 * ProbationFile::open takes the lock file first, then locks and reads the record itself, and hands
 * both locks to the object it returns. The caller changes the record in memory through the
 * ProbationRecord methods, and nothing reaches the disk until save(). Reading is lenient about
 * content, so damaged JSON gives defaults, while failed system calls come back as errors that name
 * the path.
 */
#include "update/bundle/probation_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "semver/version.h"

namespace qel::update {

namespace {

// Takes the error number by value, so errno is read at the call, before building the message can
// change it.
Error file_error(const std::filesystem::path& path, int error) {
    return Error(path.native() + ": " + std::system_category().message(error));
}

}  // namespace

// Compares text exactly, not as versions: "1.2.0" and "v1.2.0" are different entries.
bool ProbationRecord::is_bad(std::string_view candidate) const {
    return std::find(bad.begin(), bad.end(), candidate) != bad.end();
}

// Leaves `version` and `previous` set, so the record still counts as on probation and is saved
// with both until roll_back() or commit() ends it.
void ProbationRecord::begin_roll_back() {
    if (!is_bad(version)) {
        bad.push_back(version);
    }
    launches_left = 0;
}

// May follow begin_roll_back() or stand alone: the is_bad() check keeps the version from being
// listed twice.
void ProbationRecord::roll_back(std::string cause_text) {
    if (!is_bad(version)) {
        bad.push_back(version);
    }
    // Empties `version`, which ends the probation, so the bad list above has to be filled first.
    rolled_back = std::exchange(version, {});
    cause = std::move(cause_text);
    previous.clear();
    launches_left = 0;
    shell_pid = 0;
    watched = false;
}

// With 1.4.0 committed, a bad list of 1.3.0, 1.4.0 and 1.5.0 keeps only 1.5.0. Entries that do not
// parse cannot be compared and are dropped too. `rolled_back` and `cause` stay, so a notice still
// to be given survives a commit.
void ProbationRecord::commit() {
    const auto committed = semver::Version::parse(version);
    std::erase_if(bad, [&](const std::string& entry) {
        const auto parsed = semver::Version::parse(entry);
        return !parsed || !committed || !semver::is_newer(*parsed, *committed);
    });
    version.clear();
    previous.clear();
    launches_left = 0;
    shell_pid = 0;
    watched = false;
}

// Leaves out each group that does not apply; read_probation_json() gives missing keys their
// defaults, so the record survives the round trip.
std::string probation_json(const ProbationRecord& record) {
    nlohmann::json json = nlohmann::json::object();
    if (record.on_probation()) {
        json["version"] = record.version;
        json["previous"] = record.previous;
        json["launches_left"] = record.launches_left;
        json["shell_pid"] = record.shell_pid;
        json["watched"] = record.watched;
    }
    if (!record.bad.empty()) {
        json["bad"] = record.bad;
    }
    if (!record.rolled_back.empty()) {
        json["rolled_back"] = record.rolled_back;
        json["cause"] = record.cause;
    }
    return json.dump() + "\n";
}

ProbationRecord read_probation_json(std::string_view text) {
    ProbationRecord record;
    // With exceptions off, a syntax error yields a discarded value, which is not an object and so
    // ends in the empty record below.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) {
        return record;
    }
    // A key that is missing or of the wrong type costs only its own field; the others are still
    // read.
    auto text_of = [&](const char* key) {
        auto found = json.find(key);
        return found != json.end() && found->is_string() ? found->get<std::string>()
                                                         : std::string();
    };
    auto number_of = [&](const char* key) {
        auto found = json.find(key);
        return found != json.end() && found->is_number_integer() ? found->get<int>() : 0;
    };
    record.version = text_of("version");
    record.previous = text_of("previous");
    record.launches_left = number_of("launches_left");
    record.shell_pid = number_of("shell_pid");
    if (auto found = json.find("watched"); found != json.end() && found->is_boolean()) {
        record.watched = found->get<bool>();
    }
    if (auto found = json.find("bad"); found != json.end() && found->is_array()) {
        for (const auto& entry : *found) {
            if (entry.is_string()) {
                record.bad.push_back(entry.get<std::string>());
            }
        }
    }
    record.rolled_back = text_of("rolled_back");
    record.cause = text_of("cause");
    return record;
}

namespace {

std::expected<void, Error> lock_exclusively(int file, const std::filesystem::path& path) {
    while (::flock(file, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return std::unexpected(file_error(path, errno));
        }
    }
    return {};
}

// The record's text, or none when nothing but a regular file is there. `locked` gets the file,
// locked: a version before the lock file may hold that lock and write the file in place.
std::expected<std::optional<std::string>, Error> read_record(const std::filesystem::path& path,
                                                             shell::UniqueFd& locked) {
    for (;;) {
        // O_NOFOLLOW makes a link fail with ELOOP, handled below as no record; O_NONBLOCK keeps a
        // FIFO without a writer from stalling the open.
        shell::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file.valid()) {
            if (errno == ENOENT || errno == ELOOP) {
                return std::nullopt;
            }
            return std::unexpected(file_error(path, errno));
        }
        struct stat info{};
        if (::fstat(file.get(), &info) != 0) {
            return std::unexpected(file_error(path, errno));
        }
        if (!S_ISREG(info.st_mode)) {
            return std::nullopt;
        }
        if (auto held = lock_exclusively(file.get(), path); !held) {
            return std::unexpected(held.error());
        }
        // Replaced or removed by an older version while this one waited: read the new one.
        if (::fstat(file.get(), &info) != 0) {
            return std::unexpected(file_error(path, errno));
        }
        // The lock belongs to the opened file, not to its path. No links left means the path now
        // leads to another file or to none, so open it again.
        if (info.st_nlink == 0) {
            continue;
        }
        std::string text;
        char buffer[4096];
        for (;;) {
            const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count < 0) {
                return std::unexpected(file_error(path, errno));
            }
            // Bounds the memory used. The size is tested before appending, so with full reads the
            // text can reach 1052672 bytes, one buffer over 1 MiB, before the loop stops.
            if (count == 0 || text.size() > (std::size_t{1} << 20)) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(count));
        }
        // Moving the descriptor out keeps it open, and the lock with it; on the other return paths
        // `locked` is left untouched.
        locked = std::move(file);
        return text;
    }
}

}  // namespace

std::expected<std::optional<ProbationFile>, Error> ProbationFile::open(
    const std::filesystem::path& data_dir, OpenMode mode) {
    const std::filesystem::path path = data_dir / PROBATION_FILE;
    // Most starts have no record: they make no lock file.
    struct stat info{};
    // Looks without the lock, so the record may still vanish before it is read; the check after
    // read_record() covers that.
    if (mode == OpenMode::Existing && ::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
        return std::nullopt;
    }
    const std::filesystem::path lock_path = data_dir / PROBATION_LOCK_FILE;
    shell::UniqueFd lock(
        ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!lock.valid()) {
        return std::unexpected(file_error(lock_path, errno));
    }
    if (::fstat(lock.get(), &info) != 0) {
        return std::unexpected(file_error(lock_path, errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(Error(lock_path.native() + " is not a regular file"));
    }
    if (auto held = lock_exclusively(lock.get(), lock_path); !held) {
        return std::unexpected(held.error());
    }
    shell::UniqueFd record_lock;
    std::expected<std::optional<std::string>, Error> text = read_record(path, record_lock);
    if (!text) {
        return std::unexpected(text.error());
    }
    // Create goes on with an empty record and no record lock, as there is no file to lock yet.
    if (!*text && mode == OpenMode::Existing) {
        return std::nullopt;
    }
    ProbationRecord record = *text ? read_probation_json(**text) : ProbationRecord();
    return ProbationFile(std::move(lock), std::move(record_lock), path, std::move(record));
}

std::expected<void, Error> ProbationFile::save() {
    const std::filesystem::path folder = m_path.parent_path();
    // A record that is already gone counts as removed.
    if (m_record.empty()) {
        if (::unlink(m_path.c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(file_error(m_path, errno));
        }
        return {};
    }
    // A new file beside the record (mode 0600, never through a link), renamed over it.
    std::string temporary = m_path.native() + ".XXXXXX";
    // mkostemp writes the chosen name into `temporary`, which the later calls use. Being in the
    // record's folder keeps the rename on one file system.
    const shell::UniqueFd out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!out.valid()) {
        return std::unexpected(file_error(temporary, errno));
    }
    // `error` is a copy, so the unlink cannot overwrite the errno being reported.
    auto failed = [&](int error) {
        ::unlink(temporary.c_str());
        return std::unexpected(file_error(temporary, error));
    };
    if (auto written = shell::write_all(out.get(), probation_json(m_record)); !written) {
        return failed(written.error().value());
    }
    // Must come before the rename: otherwise a power cut could leave the new name on a file whose
    // contents never reached the disk.
    if (::fsync(out.get()) != 0) {
        return failed(errno);
    }
    if (::rename(temporary.c_str(), m_path.c_str()) != 0) {
        return failed(errno);
    }
    // The rename itself on disk.
    if (const shell::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        dir.valid()) {
        (void)::fsync(dir.get());
    }
    // A failed flush of the folder is not reported, since the new record is already in place for
    // every reader.
    return {};
}

}  // namespace qel::update
