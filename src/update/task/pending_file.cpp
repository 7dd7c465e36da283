#include "update/task/pending_file.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "update/task/private_file.h"

namespace qel::update {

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
    return write_private_file(file, pending_update_json(update), ExistingFile::Replace);
}

void remove_pending_update_file(const std::filesystem::path& file) {
    ::unlink(file.c_str());
}

}  // namespace qel::update
