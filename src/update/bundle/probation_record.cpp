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

Error file_error(const std::filesystem::path& path, int error) {
    return Error(path.native() + ": " + std::system_category().message(error));
}

}  // namespace

bool ProbationRecord::is_bad(std::string_view candidate) const {
    return std::find(bad.begin(), bad.end(), candidate) != bad.end();
}

void ProbationRecord::roll_back(std::string cause_text) {
    if (!is_bad(version)) {
        bad.push_back(version);
    }
    rolled_back = std::exchange(version, {});
    cause = std::move(cause_text);
    previous.clear();
    launches_left = 0;
    shell_pid = 0;
    watched = false;
}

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
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) {
        return record;
    }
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

std::expected<std::optional<ProbationFile>, Error> ProbationFile::open(
    const std::filesystem::path& data_dir, OpenMode mode) {
    const std::filesystem::path path = data_dir / PROBATION_FILE;
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (mode == OpenMode::Create ? O_CREAT : 0);
    shell::UniqueFd file;
    // A file that its last holder emptied and removed while this one waited for the lock is
    // opened again by its name.
    for (;;) {
        file.reset(::open(path.c_str(), flags, 0600));
        if (!file.valid()) {
            if (errno == ENOENT && mode == OpenMode::Existing) {
                return std::nullopt;
            }
            return std::unexpected(file_error(path, errno));
        }
        while (::flock(file.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                return std::unexpected(file_error(path, errno));
            }
        }
        struct stat info {};
        if (::fstat(file.get(), &info) != 0) {
            return std::unexpected(file_error(path, errno));
        }
        if (info.st_nlink > 0) {
            break;
        }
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
        if (count == 0 || text.size() > (std::size_t{1} << 20)) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ProbationRecord record = read_probation_json(text);
    return ProbationFile(std::move(file), path, std::move(record));
}

std::expected<void, Error> ProbationFile::save() {
    const std::string text = m_record.empty() ? std::string() : probation_json(m_record);
    if (::ftruncate(m_file.get(), 0) != 0 || ::lseek(m_file.get(), 0, SEEK_SET) != 0) {
        return std::unexpected(file_error(m_path, errno));
    }
    if (auto written = shell::write_all(m_file.get(), text); !written) {
        return std::unexpected(file_error(m_path, written.error().value()));
    }
    if (::fsync(m_file.get()) != 0) {
        return std::unexpected(file_error(m_path, errno));
    }
    // Removed while still locked: a process waiting for the lock then opens the name again.
    if (m_record.empty() && ::unlink(m_path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(file_error(m_path, errno));
    }
    return {};
}

}  // namespace qel::update
