// Reads arbitrary bytes as the update service's answer, the way a check does. Whatever the
// body, the reader answers with a manifest or an error and never ends the process; a manifest
// it accepts carries a package URL that is a serialized absolute URL and, when it states the
// package's size, the whole number that its chosen entry holds; its rollout fields
// are read or refused with a reason; a schedule read gives a share from 0 to 1 and steps in
// increasing time.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "update/contract/manifest.h"
#include "update/contract/rollout.h"
#include "url/url.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view body) {
    std::fprintf(stderr, "%s for the body <%.*s>\n", what, static_cast<int>(body.size()),
                 body.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The keys that a Linux build asks for, the more specific one first.
    static const std::vector<std::string> PLATFORM_KEYS = {"linux-x86_64-app", "linux-x86_64"};
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    const auto manifest = qel::update::read_manifest(body, PLATFORM_KEYS);
    if (!manifest) {
        if (manifest.error().message.empty()) {
            fail("a refusal without a reason", body);
        }
        return 0;
    }
    if (!manifest->multi_platform && !manifest->package) {
        fail("a single-platform manifest without its package", body);
    }
    if (manifest->package) {
        const std::string& href = manifest->package->url;
        const auto url = qel::Url::parse(href);
        if (!url || url->href() != href) {
            fail("a package URL that is not a serialized URL", body);
        }
        if (const auto& size = manifest->package->size) {
            // The entry read: the top-level one, or the first platform key's.
            const nlohmann::json* entry = &manifest->raw;
            if (manifest->multi_platform) {
                const nlohmann::json& platforms = manifest->raw.at("platforms");
                for (const std::string& key : PLATFORM_KEYS) {
                    if (platforms.contains(key)) {
                        entry = &platforms.at(key);
                        break;
                    }
                }
            }
            const auto stated = entry->find("size");
            if (stated == entry->end() || !stated->is_number_unsigned() ||
                stated->get<std::uint64_t>() != *size) {
                fail("a package size that is not the one the entry states", body);
            }
        }
    }
    const auto rollout = qel::update::read_rollout(manifest->raw);
    if (!rollout) {
        if (rollout.error().message.empty()) {
            fail("a rollout refused without a reason", body);
        }
        return 0;
    }
    for (std::size_t i = 1; i < rollout->steps.size(); ++i) {
        if (rollout->steps[i].at <= rollout->steps[i - 1].at) {
            fail("rollout steps out of order", body);
        }
    }
    for (const auto& step : rollout->steps) {
        const double share = qel::update::rollout_share(*rollout, step.at);
        if (!(share >= 0 && share <= 1)) {
            fail("a rollout share outside 0 to 1", body);
        }
    }
    return 0;
}
