/*
 * Decides whether and when a failed request is tried again. transient_answer turns an HTTP answer
 * into a passing failure and reads its Retry-After header through parse_retry_after, which accepts
 * a count of seconds or one of three date forms. Each date form is read strictly from left to
 * right by a DateReader, and at() turns the pieces into a time. Backoff then keeps the count of
 * tries and the starting time for one request, and wait_before_retry either sleeps for the asked
 * or computed wait or refuses. It is to be called once after each failed try, since each completed
 * wait counts as one more try.
 */
#include "update/contract/retry.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <mutex>

namespace qel::update {
namespace {

// The position in this table is the month number counted from zero; at() adds the one.
constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> SHORT_DAYS = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> LONG_DAYS = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// Reads the HTTP date's pieces from the front of a text, each read taking what it matched.
class DateReader {
public:
    // The reader keeps a view, so the text must outlive it. A literal, digits or name read that
    // fails takes nothing, which lets a caller try another reading from the same place;
    // time_of_day may already have taken part of the text when it fails.
    explicit DateReader(std::string_view text) : m_text(text) {}

    bool literal(std::string_view expected) {
        if (!m_text.starts_with(expected)) {
            return false;
        }
        m_text.remove_prefix(expected.size());
        return true;
    }
    // Exactly `count` digits.
    std::optional<int> digits(std::size_t count) {
        if (m_text.size() < count) {
            return std::nullopt;
        }
        int value = 0;
        for (char c : m_text.substr(0, count)) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        m_text.remove_prefix(count);
        return value;
    }
    // Gives the index of the first name that matches the front. Only a prefix is compared, so
    // "Sun" also matches "Sunday"; the literal read that follows in each form is what tells the
    // two apart.
    template <std::size_t N>
    std::optional<int> name(const std::array<std::string_view, N>& names) {
        for (std::size_t i = 0; i < N; ++i) {
            if (literal(names[i])) {
                return static_cast<int>(i);
            }
        }
        return std::nullopt;
    }
    // "HH:MM:SS"
    std::optional<std::chrono::seconds> time_of_day() {
        auto hours = digits(2);
        if (!hours || !literal(":")) {
            return std::nullopt;
        }
        auto minutes = digits(2);
        if (!minutes || !literal(":")) {
            return std::nullopt;
        }
        auto seconds = digits(2);
        // A second of 60 is let through for leap seconds: 23:59:60 comes out as midnight of the
        // next day.
        if (!seconds || *hours > 23 || *minutes > 59 || *seconds > 60) {
            return std::nullopt;
        }
        return std::chrono::hours(*hours) + std::chrono::minutes(*minutes) +
               std::chrono::seconds(*seconds);
    }
    bool done() const { return m_text.empty(); }

private:
    std::string_view m_text;
};

// Takes the month counted from zero and refuses days the calendar lacks, such as 30 February. It
// also refuses a missing time, which is why the three readers pass on the result of time_of_day
// unchecked.
std::optional<std::chrono::sys_seconds> at(int year, int month, int day,
                                           std::optional<std::chrono::seconds> time) {
    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(static_cast<unsigned>(month + 1)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok() || !time) {
        return std::nullopt;
    }
    return std::chrono::sys_days(date) + *time;
}

// RFC 9110, 5.6.7: IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT".
std::optional<std::chrono::sys_seconds> imf_fixdate(std::string_view text) {
    DateReader reader(text);
    if (!reader.name(SHORT_DAYS) || !reader.literal(", ")) {
        return std::nullopt;
    }
    auto day = reader.digits(2);
    if (!day || !reader.literal(" ")) {
        return std::nullopt;
    }
    auto month = reader.name(MONTHS);
    if (!month || !reader.literal(" ")) {
        return std::nullopt;
    }
    auto year = reader.digits(4);
    if (!year || !reader.literal(" ")) {
        return std::nullopt;
    }
    auto time = reader.time_of_day();
    if (!reader.literal(" GMT") || !reader.done()) {
        return std::nullopt;
    }
    return at(*year, *month, *day, time);
}

// RFC 9110, 5.6.7: the obsolete RFC 850 form, "Sunday, 06-Nov-94 08:49:37 GMT". A two-digit
// year more than 50 years ahead of `now` is the latest past year that ends in those digits.
std::optional<std::chrono::sys_seconds> rfc850_date(std::string_view text,
                                                    std::chrono::sys_seconds now) {
    DateReader reader(text);
    if (!reader.name(LONG_DAYS) || !reader.literal(", ")) {
        return std::nullopt;
    }
    auto day = reader.digits(2);
    if (!day || !reader.literal("-")) {
        return std::nullopt;
    }
    auto month = reader.name(MONTHS);
    if (!month || !reader.literal("-")) {
        return std::nullopt;
    }
    auto two_digits = reader.digits(2);
    if (!two_digits || !reader.literal(" ")) {
        return std::nullopt;
    }
    auto time = reader.time_of_day();
    if (!reader.literal(" GMT") || !reader.done()) {
        return std::nullopt;
    }
    // With `now` in 2024, "94" first becomes 2094, which is past 2074, so it turns into 1994; "30"
    // stays 2030.
    const int this_year = static_cast<int>(
        std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now)).year());
    int year = this_year - this_year % 100 + *two_digits;
    if (year > this_year + 50) {
        year -= 100;
    }
    return at(year, *month, *day, time);
}

// RFC 9110, 5.6.7: the obsolete asctime form, "Sun Nov  6 08:49:37 1994".
std::optional<std::chrono::sys_seconds> asctime_date(std::string_view text) {
    DateReader reader(text);
    if (!reader.name(SHORT_DAYS) || !reader.literal(" ")) {
        return std::nullopt;
    }
    auto month = reader.name(MONTHS);
    if (!month || !reader.literal(" ")) {
        return std::nullopt;
    }
    // asctime pads the day to two columns with a space: after the separator, "Nov  6" has a second
    // space and one digit, while "Nov 16" has two digits at once.
    std::optional<int> day = reader.literal(" ") ? reader.digits(1) : reader.digits(2);
    if (!day || !reader.literal(" ")) {
        return std::nullopt;
    }
    auto time = reader.time_of_day();
    if (!reader.literal(" ")) {
        return std::nullopt;
    }
    auto year = reader.digits(4);
    if (!year || !reader.done()) {
        return std::nullopt;
    }
    return at(*year, *month, *day, time);
}

}  // namespace

bool is_transient_status(long status) {
    return status == 429 || (status >= 500 && status <= 599);
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::sys_seconds now) {
    // Optional white space around the field value is not part of it.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    // all_of is true for an empty range, hence the check for empty first. A value such as "-5" or
    // "1.5" is not all digits, goes on to the date forms and matches none of them.
    if (!value.empty() && std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
        std::int64_t seconds = 0;
        auto [end, problem] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        // A number too large for 64 bits gives none and is not tried as a date.
        if (problem != std::errc() || end != value.data() + value.size()) {
            return std::nullopt;
        }
        return std::chrono::seconds(seconds);
    }
    auto date = imf_fixdate(value);
    if (!date) {
        date = rfc850_date(value, now);
    }
    if (!date) {
        date = asctime_date(value);
    }
    if (!date) {
        return std::nullopt;
    }
    return std::max(*date - now, std::chrono::seconds(0));
}

TryFailure transient_answer(Error error, const HttpResponseHead& head) {
    TryFailure failure{std::move(error), FailureKind::Transient, std::nullopt};
    if (auto value = head.header("Retry-After")) {
        // The clock is cut to whole seconds to match the dates' precision: at 12:00:00.7, a date
        // of 12:00:05 asks for 5 seconds, so the wait never ends before the date.
        const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        if (auto wait = parse_retry_after(*value, now)) {
            // Far beyond any total time a policy allows; kept from overflowing milliseconds.
            failure.retry_after =
                std::min<std::chrono::milliseconds>(*wait, std::chrono::hours(24 * 365));
        }
    }
    return failure;
}

// The clock starts here, so max_total covers the time spent in the tries as well as in the waits.
// The random seed differs between objects to spread the clients' waits.
Backoff::Backoff(RetryPolicy policy, std::stop_token stop)
    : m_policy(policy),
      m_stop(std::move(stop)),
      m_start(std::chrono::steady_clock::now()),
      m_random(std::random_device{}()) {}

bool Backoff::wait_before_retry(std::optional<std::chrono::milliseconds> asked, const Error& why) {
    // m_tries starts at 1 for the try made before the first call, so `attempts` of 5 allows four
    // waits.
    if (m_tries >= m_policy.attempts || m_stop.stop_requested()) {
        return false;
    }
    std::chrono::milliseconds wait;
    if (asked) {
        wait = *asked;
    } else {
        // The first delay, doubled for each failure after the first, up to the largest.
        std::chrono::milliseconds doubled = m_policy.first_delay;
        // With a first delay of 2 s and a largest of 60 s, the delays before jitter are 2, 4, 8,
        // 16, 32 and then 60 s. Stopping once the largest is reached keeps the doubling from
        // running on when many tries are allowed.
        for (int i = 1; i < m_tries && doubled < m_policy.max_delay; ++i) {
            doubled *= 2;
        }
        doubled = std::clamp(doubled, std::chrono::milliseconds(0), m_policy.max_delay);
        // Both ends are included: a delay of 4000 ms gives 2000 to 4000 ms, and a delay of zero
        // gives zero.
        std::uniform_int_distribution<std::int64_t> jitter(doubled.count() / 2, doubled.count());
        wait = std::chrono::milliseconds(jitter(m_random));
    }
    // Holds for asked waits too: a Retry-After of 600 s under a total of 5 minutes is refused at
    // once instead of being shortened.
    if (std::chrono::steady_clock::now() + wait > m_start + m_policy.max_total) {
        return false;
    }
    // Comes after the refusals above, so the callback hears only of waits that really begin.
    if (m_policy.waiting) {
        m_policy.waiting(why, wait);
    }
    // The mutex and condition are local and nobody notifies them; they serve only to make a sleep
    // that the stop token can interrupt. The predicate is constantly false, so wait_for returns
    // false after a time-out and after a stop alike, and stop_requested has to tell them apart.
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    if (woken.wait_for(lock, m_stop, wait, [] { return false; }) || m_stop.stop_requested()) {
        return false;
    }
    ++m_tries;
    return true;
}

}  // namespace qel::update
