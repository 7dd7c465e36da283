/*
 * Creates a uniquely named file beside a target, lets the caller write to it, and renames it over
 * the target on request. A non-empty m_path means that the object still has a file to remove,
 * which is what ties moving, publishing and destruction together.
 */
#include "release/partial_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>
#include <utility>

namespace qel::release {
namespace {

Error os_failure(std::string_view what, const std::filesystem::path& path, int error) {
    return Error(std::string(what) + " " + path.string() + ": " +
                 std::system_category().message(error));
}

}  // namespace

std::expected<PartialFile, Error> PartialFile::create(const std::filesystem::path& target) {
    constexpr std::string_view LETTERS =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    // The distribution includes both ends, hence size minus one.
    std::uniform_int_distribution<std::size_t> pick(0, LETTERS.size() - 1);
    // A name that is taken, by an earlier run's leftover or by anything planted, is passed by.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix = ".";
        for (int i = 0; i < 8; ++i) {
            suffix += LETTERS[pick(random)];
        }
        // Appending to the target's own path keeps both names in one folder, so the rename does
        // not cross file systems.
        std::filesystem::path path = target.string() + suffix + ".partial";
        shell::UniqueFd file(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (file.valid()) {
            return PartialFile(std::move(file), std::move(path), target);
        }
        if (errno != EEXIST) {
            return std::unexpected(os_failure("cannot create", path, errno));
        }
    }
    return std::unexpected(os_failure("cannot create a partial file for", target, EEXIST));
}

// The source's path is emptied explicitly; otherwise its destructor could unlink the file that now
// belongs here.
PartialFile::PartialFile(PartialFile&& other) noexcept
    : m_file(std::move(other.m_file)),
      m_path(std::exchange(other.m_path, {})),
      m_target(std::move(other.m_target)) {}

PartialFile::~PartialFile() {
    m_file.reset();
    if (!m_path.empty()) {
        ::unlink(m_path.c_str());
    }
}

// Call once, after the last write. On failure m_path stays set, so the destructor removes the
// file.
std::expected<void, Error> PartialFile::publish() {
    // close() reports a failed delayed write on some file systems; the file is not whole then.
    if (::close(m_file.release()) != 0) {
        return std::unexpected(os_failure("cannot write", m_path, errno));
    }
    if (std::rename(m_path.c_str(), m_target.c_str()) != 0) {
        return std::unexpected(os_failure("cannot write", m_target, errno));
    }
    m_path.clear();
    return {};
}

}  // namespace qel::release
