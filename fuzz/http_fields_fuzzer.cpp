// Reads arbitrary bytes as the header values of a download's answer that the client acts on:
// Retry-After (how long to wait before the next try) and Content-Range (where a continued
// download resumes). Whatever the value, the readers answer or refuse without ending the
// process; a wait read is never negative, and a range read is ordered and within its length.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "update/contract/file_download.h"
#include "update/contract/retry.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view value) {
    std::fprintf(stderr, "%s for the value <%.*s>\n", what, static_cast<int>(value.size()),
                 value.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);

    // A fixed "now", so that a finding can be replayed: Sun, 06 Nov 1994 08:49:37 GMT.
    const std::chrono::sys_seconds now{std::chrono::seconds(784111777)};
    if (auto wait = qel::update::parse_retry_after(value, now); wait && *wait < wait->zero()) {
        fail("a negative wait", value);
    }

    if (auto range = qel::update::parse_content_range(value)) {
        if (range->first.has_value() != range->last.has_value()) {
            fail("a range with one end", value);
        }
        if (!range->first && !range->complete) {
            fail("an unsatisfied range without its length", value);
        }
        if (range->first && *range->last < *range->first) {
            fail("a range that ends before it begins", value);
        }
        if (range->last && range->complete && *range->last >= *range->complete) {
            fail("a range past its length", value);
        }
    }
    return 0;
}
