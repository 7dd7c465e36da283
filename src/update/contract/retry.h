#pragma once
// How a request that failed for a passing reason (a connection reset or refused, a time-out, a
// cut-off body, a 5xx or 429 answer) is tried again: after a wait that doubles with each
// failure, jittered so that many clients cut off together do not come back together, and
// bounded in tries and in time. Its own file because the manifest check, the small update's
// fetches and the package download all go through it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "update/contract/http_client.h"

namespace qel::update {

// How often and how long a transient failure is tried again.
struct RetryPolicy {
    int attempts = 5;                             // tries in all, the first included
    std::chrono::milliseconds first_delay{2000};  // doubled after each failure, jittered
    std::chrono::milliseconds max_delay{60000};
    std::chrono::milliseconds max_total{std::chrono::minutes(5)};  // give up rather than wait
                                                                   // past it
    // Called on the trying thread as a wait begins: why the try failed and how long the wait
    // is, for a line of the log. None: nothing is said.
    std::function<void(const Error&, std::chrono::milliseconds)> waiting;
};

// A try that failed: why, whether it may be tried again, and the wait the service asked for.
struct TryFailure {
    Error error;
    FailureKind kind = FailureKind::Lasting;
    std::optional<std::chrono::milliseconds> retry_after;

    TryFailure(Error why, FailureKind failure = FailureKind::Lasting,
               std::optional<std::chrono::milliseconds> wait = std::nullopt)
        : error(std::move(why)), kind(failure), retry_after(wait) {}
};

// Any thread. Whether an answer with `status` is worth asking again: 5xx and 429.
bool is_transient_status(long status);

// Any thread. Pure. The wait that a Retry-After value asks for at `now`: a number of seconds,
// or an HTTP date (IMF-fixdate, the obsolete RFC 850 form, or asctime's), a date already past
// giving zero. None for anything else.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::sys_seconds now);

// Any thread. Pure. The failure that an answer with a transient `status` gives: `error`, with
// the wait its Retry-After header asks for, if it has a readable one.
TryFailure transient_answer(Error error, const HttpResponseHead& head);

// The waits between the tries of one request. One owner, the thread that tries.
class Backoff {
public:
    // A stop request ends a wait at once.
    Backoff(RetryPolicy policy, std::stop_token stop);

    // After a try failed for a passing reason: waits before the next try and returns true; or
    // returns false at once when the policy allows no further try (all tries spent, or the wait
    // would end past the total time), or when a stop is requested, during the wait too. A wait
    // the service asked for (`asked`) is kept as it is, else the policy's doubling one with
    // jitter: between half of it and all of it.
    // `why` is the failure, for the policy's `waiting`.
    bool wait_before_retry(std::optional<std::chrono::milliseconds> asked, const Error& why = {});

    // The tries made so far, the first included.
    int tries() const { return m_tries; }

private:
    RetryPolicy m_policy;
    std::stop_token m_stop;
    std::chrono::steady_clock::time_point m_start;
    int m_tries = 1;
    std::minstd_rand m_random;
};

// Any thread; blocks. Runs `attempt` until it succeeds, fails for a lasting reason, or the
// policy allows no more tries; then the last failure is returned as it is, so that what the log
// says of a failure does not change with the tries before it.
template <class T>
std::expected<T, Error> with_retries(const RetryPolicy& policy, std::stop_token stop,
                                     const std::function<std::expected<T, TryFailure>()>& attempt) {
    Backoff backoff(policy, std::move(stop));
    for (;;) {
        auto result = attempt();
        if (result) {
            return std::move(*result);
        }
        TryFailure& failure = result.error();
        if (failure.kind == FailureKind::Transient &&
            backoff.wait_before_retry(failure.retry_after, failure.error)) {
            continue;
        }
        return std::unexpected(std::move(failure.error));
    }
}

}  // namespace qel::update
