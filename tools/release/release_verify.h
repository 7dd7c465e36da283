#pragma once
// The client's view of a release: what an installed client would make of it, with one line
// that explains a failure in the maker's terms.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "release/client_view.h"

namespace qel::release {

struct VerifyRequest {
    ClientSettings client;  // the endpoint is unused offline
    // Offline: the manifest and the package files instead of the service.
    std::optional<std::filesystem::path> manifest_file;
    std::optional<std::filesystem::path> package_file;
    // The bundle that users have installed now, whose application the package must be.
    std::optional<std::filesystem::path> current_build;
    // An installed bundle from which to take the release's small update as a client would;
    // offline, the content store that stands in for the host.
    std::optional<std::filesystem::path> installed;
    std::optional<std::filesystem::path> store;
};

// Main thread; blocks on the network when online. Runs a client's update cycle against the
// release, unpacks the package with the client's own unpacker into a scratch folder (in the
// temporary folder, removed afterwards), and checks the version compiled into the package's
// shell and swap helper. Prints the lines the client would log ("[qel] update 1.6.0
// downloaded", "[qel] update check: <message>" or "[qel] update install: <message>"), then,
// for a failure, a line naming the field at fault and what to do. Returns 0 when a client
// would download and unpack the update and end up at the announced version. With `installed`,
// the small update from that bundle must also come out as the index lists it: the bytes it
// downloads (index, patches, objects) are set against the package's, with the files kept,
// patched and downloaded.
int verify_release(const VerifyRequest& request, std::ostream& out);

// Any thread. One line that says which field of `manifest` (when known) causes the client's
// failure `message` and what to do, or none when the message says enough.
std::optional<std::string> explain_failure(std::string_view message,
                                           const std::optional<nlohmann::json>& manifest);

}  // namespace qel::release
