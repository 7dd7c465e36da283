#include "update/task/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/os/posix_fd.h"

namespace qel::update {

namespace {

Error system_error(const std::string& what) {
    return Error(what + ": " + std::strerror(errno));
}

}  // namespace

std::expected<void, Error> write_private_file(const std::filesystem::path& file,
                                              std::string_view text, ExistingFile existing) {
    // mkstemp makes the file new (never through a link) with mode 0600, in the same folder so
    // that the rename or link is atomic.
    std::string temporary = file.string() + ".XXXXXX";
    const shell::UniqueFd out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!out.valid()) {
        return std::unexpected(system_error("cannot create " + temporary));
    }
    if (auto written = shell::write_all(out.get(), text); !written) {
        ::unlink(temporary.c_str());
        return std::unexpected(
            Error("cannot write " + temporary + ": " + written.error().message()));
    }
    if (existing == ExistingFile::Replace) {
        if (::rename(temporary.c_str(), file.c_str()) != 0) {
            Error failed = system_error("cannot rename " + temporary + " to " + file.string());
            ::unlink(temporary.c_str());
            return std::unexpected(std::move(failed));
        }
        return {};
    }
    // link() never replaces: of two writers at once, the first one's file stays.
    const bool linked = ::link(temporary.c_str(), file.c_str()) == 0 || errno == EEXIST;
    Error failed =
        linked ? Error() : system_error("cannot link " + temporary + " to " + file.string());
    ::unlink(temporary.c_str());
    if (!linked) {
        return std::unexpected(std::move(failed));
    }
    return {};
}

}  // namespace qel::update
