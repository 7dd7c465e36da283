#pragma once
// A file that the tool publishes (the package, the manifest), written under a name of its own
// next to the file and renamed into place whole, so that a reader never sees part of it.

#include <expected>
#include <filesystem>

#include "common/error.h"
#include "shell/os/posix_fd.h"

namespace qel::release {

// "<target>.<random>.partial", made new with O_CREAT | O_EXCL | O_NOFOLLOW and mode 0644 (less
// the file-creation mask): a link that someone planted in a folder that others can write is
// never followed, and a partial file left by an interrupted run never stands in the way of the
// next one. Removed when it goes, unless published. Any thread; one owner at a time.
class PartialFile {
public:
    // Any thread. Fails with the operating system's message.
    static std::expected<PartialFile, Error> create(const std::filesystem::path& target);
    PartialFile(PartialFile&& other) noexcept;
    PartialFile& operator=(PartialFile&&) = delete;
    ~PartialFile();

    // Any thread. The open file, for writing.
    int fd() const { return m_file.get(); }
    const std::filesystem::path& path() const { return m_path; }

    // Any thread. Closes the file and renames it to the target, which it replaces (a link at
    // the target is replaced, not followed). Fails with the operating system's message, and
    // the partial file is then removed.
    std::expected<void, Error> publish();

private:
    PartialFile(shell::UniqueFd file, std::filesystem::path path, std::filesystem::path target)
        : m_file(std::move(file)), m_path(std::move(path)), m_target(std::move(target)) {}

    shell::UniqueFd m_file;
    std::filesystem::path m_path;  // empty once published or moved from
    std::filesystem::path m_target;
};

}  // namespace qel::release
