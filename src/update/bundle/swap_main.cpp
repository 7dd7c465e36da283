// qel-ai-swap: installs an update into a bundle that the user may not change, as
// administrator.
//
//   pkexec /opt/qel-ai/qel-ai-swap install <bundle> <version> <signature>  < package
//   pkexec /opt/qel-ai/qel-ai-swap install-delta <bundle> <version> <index signature>  < update
//   pkexec /opt/qel-ai/qel-ai.previous/qel-ai-swap rollback <bundle> <version>
//   qel-ai-swap watch <bundle> <data folder> <version> <pidfd> <shell argument>...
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
// "rollback" puts the previous bundle kept beside the bundle back (helper_install.h). "watch",
// run as the user from the kept previous bundle, judges a new version on probation
// (probation_watch.h).
//
// The key and the version it checks against are compiled in (QEL_SWAP_PUBKEY,
// QEL_SWAP_VERSION): nothing that it runs or reads comes from a place the user may change.

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>
#include <string_view>

#include "common/version_marker.h"
#include "update/bundle/helper_install.h"
#include "update/bundle/probation_watch.h"

// The release tool checks that a package's swap helper carries the version it announces.
QEL_DEFINE_VERSION_MARKER(QEL_SWAP_VERSION);

int main(int argc, char** argv) {
    const char* name = argc > 0 ? argv[0] : "qel-ai-swap";
    const std::span<const char* const> arguments(argv + (argc > 0 ? 1 : 0),
                                                 argc > 0 ? argc - 1 : 0);
    // The watch runs as the user who updated, never through pkexec.
    if (!arguments.empty() && std::string_view(arguments[0]) == "watch") {
        std::expected<qel::update::WatchRequest, qel::Error> watch =
            qel::update::read_watch_request(arguments);
        if (!watch) {
            fprintf(stderr, "%s: %s\n", name, watch.error().message.c_str());
            return 2;
        }
        return qel::update::watch_probation(*watch);
    }
    std::expected<qel::update::HelperRequest, qel::Error> request =
        qel::update::read_helper_request(arguments);
    if (!request) {
        fprintf(stderr,
                "usage: %s install <bundle> <version> <signature> < package\n"
                "       %s install-delta <bundle> <version> <index signature> < update\n"
                "       %s rollback <bundle> <version>\n%s: %s\n",
                name, name, name, name, request.error().message.c_str());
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
