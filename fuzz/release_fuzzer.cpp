// The release tool's readers of a maker's files: the version marker in an executable, and a
// package's entries (the input, gzip-compressed here, as a tar archive). The first byte picks
// the reader.
//
// Checked: never a crash; a version read from a marker is one whose marker text, canonical and
// NUL-ended, occurs in the input; a package's shell and swap helper bytes are those of entries
// that were read.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/version_marker.h"
#include "fuzz_support.h"
#include "release/bundle_contents.h"
#include "swap/version_marker_reader.h"

namespace {

using qel::fuzz::gzip;

// An identity read names all three fields, and its identifier occurs in the input after the
// prefix.
void check_identity(std::span<const std::uint8_t> data) {
    auto identity = qel::update::read_identity_marker(data);
    if (!identity || !*identity) {
        return;
    }
    const std::string_view input(reinterpret_cast<const char*>(data.data()), data.size());
    if ((*identity)->identifier.empty() || (*identity)->endpoint.empty() ||
        (*identity)->pubkey.empty() ||
        input.find(QEL_IDENTITY_MARKER_PREFIX) == std::string_view::npos ||
        input.find((*identity)->identifier) == std::string_view::npos) {
        std::fprintf(stderr, "read an identity that the input does not hold\n");
        std::abort();
    }
}

void check_marker(std::span<const std::uint8_t> data) {
    check_identity(data);
    auto version = qel::update::read_version_marker(data);
    if (!version) {
        return;
    }
    std::string marker = QEL_VERSION_MARKER_PREFIX + version->to_string();
    marker.push_back('\0');
    std::string_view input(reinterpret_cast<const char*>(data.data()), data.size());
    if (input.find(marker) == std::string_view::npos) {
        std::fprintf(stderr, "read version %s, whose marker is not in the input\n",
                     version->to_string().c_str());
        std::abort();
    }
}

void check_package(std::span<const std::uint8_t> data) {
    auto contents = qel::release::read_package_contents(gzip(data));
    if (!contents) {
        return;
    }
    if ((!contents->shell.empty() && !contents->files.contains("qel-ai-desktop")) ||
        (!contents->swap_helper.empty() && !contents->files.contains("qel-ai-swap"))) {
        std::fprintf(stderr, "executable bytes without their entry\n");
        std::abort();
    }
    (void)qel::release::check_bundle(*contents, qel::semver::Version{1, 6, 0, {}, {}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    if (data[0] & 1) {
        check_package(rest);
    } else {
        check_marker(rest);
    }
    return 0;
}
