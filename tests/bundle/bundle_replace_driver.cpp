// Replaces a bundle with a package read from a file, as a separate process: the tests run it
// as an unprivileged user and kill it at random moments.
//
//   bundle_replace_driver <package> <bundle> <temp folder> [<version> <signature>]
//
// With a version and a signature (base64 of the .minisig file), a replacement that needs
// administrator rights hands them to the bundle's swap helper. Prints "replaced" or the
// error's message, and the error's detail on standard error, and exits with 0 or 1.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "update/bundle/bundle_replace.h"

int main(int argc, char** argv) {
    if (argc != 4 && argc != 6) {
        std::fprintf(stderr, "usage: %s <package> <bundle> <temp folder> [<version> <signature>]\n",
                     argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> package{std::istreambuf_iterator<char>(in), {}};
    qel::update::ReplaceOptions options;
    options.temp_dir = argv[3];
    if (argc == 6) {
        options.signature = qel::update::PackageSignature{argv[5], argv[4]};
    }
    auto replaced = qel::update::replace_bundle(package, argv[2], options);
    std::puts(replaced ? "replaced" : replaced.error().message.c_str());
    if (!replaced && !replaced.error().detail.empty()) {
        std::fprintf(stderr, "%s\n", replaced.error().detail.c_str());
    }
    return replaced ? 0 : 1;
}
