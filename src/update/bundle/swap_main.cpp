// qel-ai-swap: installs an update package into a bundle that the user may not change, as
// administrator.
//
//   pkexec <bundle>/qel-ai-swap install <bundle> <version> <signature>  < package
//
// <signature> is the manifest's signature (base64 of the .minisig file), <version> the
// announced version; the package bytes come on standard input and never touch the disk
// before they are verified. Prints one line, "swapped", "failed" or "left <path>"
// (install_as_helper, helper_outcome_line), and exits with 0 only after "swapped"; a failure's
// message goes to standard error.
//
// The key and the version it checks against are compiled in (QEL_SWAP_PUBKEY,
// QEL_SWAP_VERSION): nothing that it runs or reads comes from a place the user may change.

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/version_marker.h"
#include "update/bundle/helper_install.h"

// The release tool checks that a package's swap helper carries the version it announces.
QEL_DEFINE_VERSION_MARKER(QEL_SWAP_VERSION);

namespace {

// The largest package taken, as for a download: root's memory is not the caller's to fill.
constexpr std::size_t MAX_PACKAGE_BYTES = std::size_t{2} << 30;

// The whole of standard input, or none when it cannot be read or is larger than a package.
std::optional<std::vector<std::uint8_t>> read_input() {
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[1 << 16];
    while (true) {
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count > 0) {
            if (bytes.size() + static_cast<std::size_t>(count) > MAX_PACKAGE_BYTES) {
                errno = EFBIG;
                return std::nullopt;
            }
            bytes.insert(bytes.end(), buffer, buffer + count);
        } else if (count == 0) {
            return bytes;
        } else if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* name = argc > 0 ? argv[0] : "qel-ai-swap";
    if (argc != 5 || std::string_view(argv[1]) != "install") {
        fprintf(stderr, "usage: %s install <bundle> <version> <signature> < package\n", name);
        return 2;
    }
    // No folder the unpacker makes on its own is writable by others; its own folders are 0700.
    ::umask(022);
    std::optional<std::vector<std::uint8_t>> package = read_input();
    std::expected<void, qel::Error> installed =
        package ? qel::update::install_as_helper(
                      *package, argv[2], {.signature_text = argv[4], .version = argv[3]},
                      {.pubkey = QEL_SWAP_PUBKEY, .version = QEL_SWAP_VERSION})
                : std::unexpected(qel::Error("the package cannot be read: " +
                                             std::string(std::strerror(errno))));
    if (!installed) {
        fprintf(stderr, "%s: %s\n", name, installed.error().message.c_str());
    }
    puts(qel::update::helper_outcome_line(installed).c_str());
    return installed ? 0 : 1;
}
