#include "update/task/pending_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "shell/os/posix_fd.h"

namespace qel::update {

namespace {

Error system_error(const std::string& what) {
    return Error(what + ": " + std::strerror(errno));
}

}  // namespace

std::string pending_update_json(const UpdateInfo& update) {
    nlohmann::ordered_json json = {
        {"version", update.version},
        {"pub_date", update.pub_date ? nlohmann::ordered_json(*update.pub_date) : nullptr},
        {"notes", update.notes ? nlohmann::ordered_json(*update.notes) : nullptr},
    };
    // Notes are the service's text: bytes that are not UTF-8 are replaced rather than refused.
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::expected<void, Error> write_pending_update_file(const std::filesystem::path& file,
                                                     const UpdateInfo& update) {
    const std::string text = pending_update_json(update);
    // mkstemp makes the file new (never through a link) with mode 0600, in the same folder so
    // that the rename is atomic.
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
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        Error failed = system_error("cannot rename " + temporary + " to " + file.string());
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(failed));
    }
    return {};
}

void remove_pending_update_file(const std::filesystem::path& file) {
    ::unlink(file.c_str());
}

}  // namespace qel::update
