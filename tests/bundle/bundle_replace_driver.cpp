// Replaces a bundle with a package read from a file, as a separate process: the tests run it
// as an unprivileged user and kill it at random moments.
//
//   bundle_replace_driver <package> <bundle> <temp folder> [<version> <signature>]
//   bundle_replace_driver --delta <input> <bundle> <temp folder> <version> <signature> <pubkey>
//   bundle_replace_driver --rollback <bundle> <temp folder> <previous version>
//
// With a version and a signature (base64 of the .minisig file), a replacement that needs
// administrator rights hands them to the bundle's swap helper. With --delta, <input> is a small
// update as the swap helper takes it (delta_input.h), read with the index's <signature> by
// <pubkey>, and the bundle is replaced with it (replace_bundle_delta). With --rollback, the
// previous bundle kept beside <bundle> is put back (restore_previous_bundle). Prints "replaced" or
// the error's message, and the error's detail on standard error, and exits with 0 or 1.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "shell/os/posix_fd.h"
#include "swap/delta_input.h"
#include "update/bundle/bundle_replace.h"

namespace {

std::expected<void, qel::Error> replace_delta(char** argv) {
    const qel::shell::UniqueFd input(::open(argv[2], O_RDONLY | O_CLOEXEC));
    if (!input.valid()) {
        return std::unexpected(qel::Error(std::string(argv[2]) + ": cannot be opened"));
    }
    auto delta = qel::update::read_delta_helper_input(input.get(), argv[6], argv[7], argv[5]);
    if (!delta) {
        return std::unexpected(delta.error());
    }
    qel::update::ReplaceOptions options;
    options.temp_dir = argv[4];
    return qel::update::replace_bundle_delta(*delta, argv[3], options);
}

}  // namespace

int main(int argc, char** argv) {
    const bool delta = argc > 1 && std::string_view(argv[1]) == "--delta";
    const bool rollback = argc > 1 && std::string_view(argv[1]) == "--rollback";
    if (delta ? argc != 8 : rollback ? argc != 5 : argc != 4 && argc != 6) {
        std::fprintf(stderr,
                     "usage: %s <package> <bundle> <temp folder> [<version> <signature>]\n"
                     "       %s --delta <input> <bundle> <temp folder> <version> <signature> "
                     "<pubkey>\n"
                     "       %s --rollback <bundle> <temp folder> <previous version>\n",
                     argv[0], argv[0], argv[0]);
        return 2;
    }
    std::expected<void, qel::Error> replaced;
    if (delta) {
        replaced = replace_delta(argv);
    } else if (rollback) {
        qel::update::ReplaceOptions options;
        options.temp_dir = argv[3];
        replaced = qel::update::restore_previous_bundle(argv[2], argv[4], options);
    } else {
        std::ifstream in(argv[1], std::ios::binary);
        const std::vector<std::uint8_t> package{std::istreambuf_iterator<char>(in), {}};
        qel::update::ReplaceOptions options;
        options.temp_dir = argv[3];
        if (argc == 6) {
            options.signature = qel::update::PackageSignature{argv[5], argv[4]};
        }
        replaced = qel::update::replace_bundle(package, argv[2], options);
    }
    std::puts(replaced ? "replaced" : replaced.error().message.c_str());
    if (!replaced && !replaced.error().detail.empty()) {
        std::fprintf(stderr, "%s\n", replaced.error().detail.c_str());
    }
    return replaced ? 0 : 1;
}
