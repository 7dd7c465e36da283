// qel-ai-swap: installs an update into a bundle that the user may not change, as
// administrator.
//
//   pkexec /opt/qel-ai/qel-ai-swap install <bundle> <version> <signature>  < package
//   pkexec /opt/qel-ai/qel-ai-swap install-delta <bundle> <version> <index signature>  < update
//
// <signature> is the manifest's signature (base64 of the .minisig file), <version> the
// announced version; the package comes on standard input and is verified while it is copied to
// a file of the helper's own. For a small update the input is its index and pieces
// (delta_input.h), <index signature> the index's signature: the helper verifies the index
// before it reads the rest, and builds the new bundle itself from the pieces and the installed
// bundle. Prints one line, "swapped", "failed" or "left <path>" (install_as_helper,
// helper_outcome_line), and exits with 0 only after "swapped"; a failure's message goes to
// standard error.
//
// The key and the version it checks against are compiled in (QEL_SWAP_PUBKEY,
// QEL_SWAP_VERSION): nothing that it runs or reads comes from a place the user may change.

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>

#include "common/version_marker.h"
#include "update/bundle/helper_install.h"

// The release tool checks that a package's swap helper carries the version it announces.
QEL_DEFINE_VERSION_MARKER(QEL_SWAP_VERSION);

int main(int argc, char** argv) {
    const char* name = argc > 0 ? argv[0] : "qel-ai-swap";
    std::expected<qel::update::HelperRequest, qel::Error> request =
        qel::update::read_helper_request(
            std::span<const char* const>(argv + (argc > 0 ? 1 : 0), argc > 0 ? argc - 1 : 0));
    if (!request) {
        fprintf(stderr,
                "usage: %s install <bundle> <version> <signature> < package\n"
                "       %s install-delta <bundle> <version> <index signature> < update\n%s: %s\n",
                name, name, name, request.error().message.c_str());
        return 2;
    }
    // No folder the unpacker makes on its own is writable by others; its own folders are 0700.
    ::umask(022);
    std::expected<void, qel::Error> installed = qel::update::install_as_helper(
        STDIN_FILENO, *request, {.pubkey = QEL_SWAP_PUBKEY, .version = QEL_SWAP_VERSION});
    if (!installed) {
        fprintf(stderr, "%s: %s\n", name, installed.error().message.c_str());
    }
    puts(qel::update::helper_outcome_line(installed).c_str());
    return installed ? 0 : 1;
}
