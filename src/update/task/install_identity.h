#pragma once
// What this installation keeps for its updates in the data folder: its install id, which
// places it in each release's rollout and is never sent anywhere, and the update channel the
// user chose.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qel::update {

inline constexpr std::string_view INSTALL_ID_FILE = "install-id";
inline constexpr std::string_view UPDATE_CHANNEL_FILE = "update-channel";

// Any thread. The install id kept in `data_dir`: 32 lower-case hex digits of random bytes and
// LF, made (0600) the first time. A file that holds anything else is made anew.
std::expected<std::string, Error> install_id(const std::filesystem::path& data_dir);

// Any thread. The channel the user chose (kept in `data_dir`), else `build_channel`. A file
// whose content is not a channel name counts as none.
std::string update_channel(const std::filesystem::path& data_dir, std::string_view build_channel);

// Any thread. Keeps `name` as the user's channel (0600, replaced whole). Fails without writing
// for a name that is not a channel name (is_channel_name).
std::expected<void, Error> store_update_channel(const std::filesystem::path& data_dir,
                                                std::string_view name);

}  // namespace qel::update
