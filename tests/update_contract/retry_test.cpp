// The readers of a service's Retry-After and Content-Range, and the bounds of the back-off.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "fixtures.h"
#include "update/contract/file_download.h"
#include "update/contract/retry.h"

namespace qel::update {
namespace {

using namespace std::chrono_literals;
using testing::retry_policy;

// Dates are turned into waits by taking the fixed `now` away from them, so the expected values
// don't depend on the clock: 08:49:39 less 08:49:37 gives 2s, and the same weekday and time eight
// days on gives eight days.
TEST(RetryAfterTest, SecondsAndTheThreeDateForms) {
    // Sun, 06 Nov 1994 08:49:37 GMT
    const std::chrono::sys_seconds now =
        std::chrono::sys_days(std::chrono::year(1994) / std::chrono::November / 6) + 8h + 49min +
        37s;
    struct Case {
        const char* value;
        std::optional<std::chrono::seconds> expected;
    };
    // The refused rows expect nullopt, not 0s: zero is a real answer that means retry at once,
    // while nullopt says that the header gave no usable wait. A number too large to hold is
    // refused too, not clamped.
    const Case cases[] = {
        {"1", 1s},
        {"120", 120s},
        {" 7\t", 7s},
        {"0", 0s},
        {"Sun, 06 Nov 1994 08:49:39 GMT", 2s},
        {"Sunday, 06-Nov-94 08:50:37 GMT", 60s},
        {"Sun Nov  6 08:49:40 1994", 3s},
        {"Mon Nov 14 08:49:37 1994", std::chrono::seconds(std::chrono::days(8))},
        {"Sat, 05 Nov 1994 08:49:37 GMT", 0s},  // past: at once
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:39 UTC", std::nullopt},
        {"Sun, 31 Feb 1994 08:49:39 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:39 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:39 GMT x", std::nullopt},
        {"soon", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parse_retry_after(c.value, now), c.expected);
    }
}

// Both ends of a range are inclusive positions counted from zero, so the last byte of 300 is 299:
// "100-299/300" is read and "100-300/300" is refused. A `*` leaves that part unset, but at least
// one part has to be known.
TEST(ContentRangeTest, TheBytesUnitOnly) {
    struct Case {
        const char* value;
        std::optional<std::uint64_t> first, last, complete;
        bool valid;
    };
    const Case cases[] = {
        {"bytes 100-299/300", 100, 299, 300, true},
        {"bytes 0-0/1", 0, 0, 1, true},
        {"bytes 5-9/*", 5, 9, std::nullopt, true},
        {"bytes */300", std::nullopt, std::nullopt, 300, true},
        {"bytes */*", {}, {}, {}, false},
        {"bytes 10-5/300", {}, {}, {}, false},
        {"bytes 100-300/300", {}, {}, {}, false},
        {"bytes 100-/300", {}, {}, {}, false},
        {"bytes -5/300", {}, {}, {}, false},
        {"bytes 1-2", {}, {}, {}, false},
        {"items 1-2/3", {}, {}, {}, false},
        {"bytes +1-2/3", {}, {}, {}, false},
        {"bytes 1-2/99999999999999999999", {}, {}, {}, false},
        {"", {}, {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto range = parse_content_range(c.value);
        // The assertion ends the test on a mismatch; below it, a refused row has no range whose
        // fields could be compared.
        ASSERT_EQ(range.has_value(), c.valid);
        if (range) {
            EXPECT_EQ(range->first, c.first);
            EXPECT_EQ(range->last, c.last);
            EXPECT_EQ(range->complete, c.complete);
        }
    }
}

TEST(BackoffTest, BoundedByTriesTimeAndStop) {
    // Tries: with four in all, three waits are allowed.
    Backoff tries(retry_policy(4, 1ms, 2ms, 60s), {});
    // The first try counts from construction, so tries() begins at 1 and goes up with a granted
    // wait: three waits lead to 4, and the fourth request is refused without raising it.
    EXPECT_TRUE(tries.wait_before_retry(std::nullopt));
    EXPECT_TRUE(tries.wait_before_retry(std::nullopt));
    EXPECT_TRUE(tries.wait_before_retry(0ms));
    EXPECT_FALSE(tries.wait_before_retry(std::nullopt));
    EXPECT_EQ(tries.tries(), 4);

    // Time: a wait that would end past the total is not begun, the service's included.
    Backoff time(retry_policy(100, 1ms, 1ms, 5s), {});
    const auto start = std::chrono::steady_clock::now();
    // The service asks for 6s and the total is 5s, so the answer is false straight away. The
    // elapsed time shows that nothing was slept through first, and tries() stays at 1.
    EXPECT_FALSE(time.wait_before_retry(std::chrono::milliseconds(6s)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(time.tries(), 1);

    // Stop: asked before, or during the wait, it ends the wait at once.
    std::stop_source stopped;
    stopped.request_stop();
    Backoff before(retry_policy(5, 60s, 60s, 10min), stopped.get_token());
    EXPECT_FALSE(before.wait_before_retry(std::nullopt));
    std::stop_source stop;
    RetryPolicy stopped_while_waiting = retry_policy(5, 60s, 60s, 10min);
    int waits = 0;
    // The callback runs before the wait begins, with the error that was passed in and the delay
    // that was chosen. Asking for the stop from in here makes the wait end early without a second
    // thread. It holds `stop` and `waits` by reference, so both must outlive the Backoff that
    // calls it.
    stopped_while_waiting.waiting = [&](const Error& why, std::chrono::milliseconds wait) {
        ++waits;
        EXPECT_EQ(why.message, "503");
        EXPECT_GE(wait, 30s);  // half the first delay at the least
        EXPECT_LE(wait, 60s);
        stop.request_stop();
    };
    Backoff during(stopped_while_waiting, stop.get_token());
    const auto waited = std::chrono::steady_clock::now();
    EXPECT_FALSE(during.wait_before_retry(std::nullopt, Error("503")));
    EXPECT_EQ(waits, 1);
    // The shortest delay the policy can choose here is 30s, so returning in under 20s shows that
    // the stop cut the wait short.
    EXPECT_LT(std::chrono::steady_clock::now() - waited, 20s);
}

// The values sit on the edges: 599 is still a server error while 600 is outside the range, and
// 428, right beside 429, is not tried again.
TEST(BackoffTest, TransientStatuses) {
    for (long status : {429L, 500L, 502L, 503L, 504L, 599L}) {
        EXPECT_TRUE(is_transient_status(status)) << status;
    }
    for (long status : {200L, 206L, 301L, 400L, 403L, 404L, 416L, 428L, 600L}) {
        EXPECT_FALSE(is_transient_status(status)) << status;
    }
}

}  // namespace
}  // namespace qel::update
