/*
 * Keeps two one-line text files in the data folder, one with a random identifier and one with a
 * chosen channel name. Reading treats a missing, unreadable or malformed file alike, as holding no
 * value: install_id then creates one and update_channel falls back to its argument. Values are
 * checked on reading as well as before storing, so a file edited by hand cannot bring in a
 * malformed one.
 */
#include "update/task/install_identity.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>

#include "update/contract/updater.h"
#include "update/task/private_file.h"

namespace qel::update {

namespace {

constexpr std::size_t ID_BYTES = 16;

// The file's first line, if it can be read; at most a few bytes are taken.
std::optional<std::string> first_line(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // The limit bounds what a huge file can cost. A longer first line comes back cut to 128
    // characters, still too long to pass as a 32-digit id. An empty file gives an empty string,
    // not nullopt.
    std::string text(128, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer puts the stream in a failed state, so the byte count decides,
    // not the stream's state.
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (auto newline = text.find('\n'); newline != std::string::npos) {
        text.resize(newline);
    }
    return text;
}

bool is_install_id(std::string_view text) {
    // Two digits a byte make 32; upper-case digits are refused.
    return text.size() == 2 * ID_BYTES &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::expected<std::string, Error> random_id() {
    std::uint8_t bytes[ID_BYTES];
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what is already filled.
    while (filled < sizeof bytes) {
        const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(Error(std::string("no random bytes: ") + std::strerror(errno)));
        }
        filled += static_cast<std::size_t>(got);
    }
    constexpr char HEX[] = "0123456789abcdef";
    std::string id;
    for (std::uint8_t byte : bytes) {
        // High half first: 0xA7 becomes "a7".
        id += HEX[byte >> 4];
        id += HEX[byte & 0x0F];
    }
    return id;
}

}  // namespace

std::expected<std::string, Error> install_id(const std::filesystem::path& data_dir) {
    const std::filesystem::path file = data_dir / INSTALL_ID_FILE;
    if (auto kept = first_line(file); kept && is_install_id(*kept)) {
        return *kept;
    }
    auto id = random_id();
    if (!id) {
        return std::unexpected(id.error());
    }
    // A file that is not an id is replaced; a missing one is made only if no other start of
    // the application has made it meanwhile, whose id then stands.
    const ExistingFile existing =
        std::filesystem::exists(file) ? ExistingFile::Replace : ExistingFile::Keep;
    if (auto written = write_private_file(file, *id + "\n", existing); !written) {
        return std::unexpected(written.error());
    }
    // The file is read again because another start's id may have been kept instead of this one;
    // returning `*id` could then give two processes different ids.
    if (auto kept = first_line(file); kept && is_install_id(*kept)) {
        return *kept;
    }
    return std::unexpected(Error("cannot read back " + file.string()));
}

std::string update_channel(const std::filesystem::path& data_dir, std::string_view build_channel) {
    if (auto kept = first_line(data_dir / UPDATE_CHANNEL_FILE); kept && is_channel_name(*kept)) {
        return *kept;
    }
    return std::string(build_channel);
}

std::expected<void, Error> store_update_channel(const std::filesystem::path& data_dir,
                                                std::string_view name) {
    // Checked before writing, so a refused name leaves the earlier choice in place. The message
    // quotes at most 64 characters of it.
    if (!is_channel_name(name)) {
        return std::unexpected(
            Error("\"" + std::string(name.substr(0, 64)) +
                  "\" is not a channel name (1 to 32 of a-z, 0-9, \"-\", \"_\" and \".\")"));
    }
    return write_private_file(data_dir / UPDATE_CHANNEL_FILE, std::string(name) + "\n",
                              ExistingFile::Replace);
}

}  // namespace qel::update
