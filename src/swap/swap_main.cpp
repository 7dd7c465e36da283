// qel-ai-swap: installs an update into a bundle that the user may not change, as
// administrator.
//
//   pkexec <bundle>/qel-ai-swap install <bundle> <version> <signature>  < package
//   pkexec <bundle>/qel-ai-swap install-delta <bundle> <version> <index signature>  < update
//   pkexec <bundle>.previous/qel-ai-swap rollback <bundle> <version>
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
// What each verb may do as root (through pkexec, after an administrator agreed). None of them
// starts a program, and each reaches the bundle's folder through folders that only root may
// change, by descriptors it opened itself:
// - install, install-delta: read the package or the small update from standard input, and the
//   installed bundle; refuse a version listed in <bundle>.rolled-back; write the new tree in a
//   fresh 0700 folder beside the bundle and give it the bundle's owner; make <bundle>.committed
//   (01777) where it is missing and remove the file of the version installed from it. Then
//   either exchange the tree with the bundle folder and keep the old one as the previous
//   bundle, or, where the bundle path is a link into versions/, name the tree versions/<v>, move
//   the links qel-ai.previous and qel-ai, and remove each version folder that neither link
//   names and no running instance holds.
// - rollback: check the previous bundle (root-only, owned as the bundle, its helper naming the
//   version asked for) and that no instance committed the version rolled back; list that
//   version in <bundle>.rolled-back; then exchange the two bundle folders and delete the one
//   rolled back, or rename the link qel-ai.previous over qel-ai and remove the version folders
//   no one holds.
// - watch: nothing. It reads the user's probation record, may exchange the two bundles through
//   the user's own rights or a rollback through pkexec, and starts the previous version's shell:
//   all the user's to do, so it refuses to run as root or under pkexec, before it reads
//   anything. As root the helper never starts a program from a path it was handed.
//
// The key and the version it checks against are compiled in (QEL_SWAP_PUBKEY,
// QEL_SWAP_VERSION): nothing that it runs or reads comes from a place the user may change.

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>
#include <string_view>

#include "common/version_marker.h"
#include "swap/helper_install.h"
#include "update/bundle/probation_watch.h"

// The release tool checks that a package's swap helper carries the version it announces.
QEL_DEFINE_VERSION_MARKER(QEL_SWAP_VERSION);

int main(int argc, char** argv) {
    const char* name = argc > 0 ? argv[0] : "qel-ai-swap";
    const std::span<const char* const> arguments(argv + (argc > 0 ? 1 : 0),
                                                 argc > 0 ? argc - 1 : 0);
    const std::string_view verb = arguments.empty() ? std::string_view() : arguments[0];
    // Only installing and rolling back are an administrator's job; every other verb is the
    // user's, and as root it would act for the user with root's rights.
    if (verb != "install" && verb != "install-delta" && verb != "rollback" &&
        (::geteuid() == 0 || ::getenv("PKEXEC_UID") != nullptr)) {
        fprintf(stderr,
                "%s: only install, install-delta and rollback run as root or through pkexec; "
                "the rest is the user's own\n",
                name);
        return 2;
    }
    if (verb == "watch") {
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
