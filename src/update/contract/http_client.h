#pragma once
// A small blocking HTTPS client for the update service, on libsoup 3 (which WebKitGTK brings).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace qel::update {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpSettings {
    // A PEM file of CA certificates trusted in addition to the system's; empty for none.
    std::string ca_file;
    std::string user_agent;
    // A request that cannot connect within this time fails.
    std::chrono::seconds connect_timeout{30};
    // A transfer that moves fewer than `low_speed_limit` bytes per second for
    // `low_speed_time` is abandoned, so a stalled service cannot hold the update task forever.
    std::chrono::seconds low_speed_time{60};
    long low_speed_limit = 1024;
    // The largest body accepted, announced or received.
    std::uint64_t max_body_bytes = std::uint64_t{2} << 30;
    // A stop request abandons a transfer within about a second, connecting or receiving, so
    // that an application that quits does not wait for a download.
    std::stop_token stop;
};

struct HttpResponseHead {
    long status = 0;
    HeaderList headers;  // of the final response, after redirects

    // The last value of the header `name` (case-insensitive), or none.
    std::optional<std::string_view> header(std::string_view name) const;
};

// The "Content-Length" value when it is a decimal number (an optional "+" before the digits)
// made of visible ASCII characters, else none.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// Whether a failed request may succeed when it is simply made again: a connection refused,
// reset or timed out, a name that could not be looked up for now, a transfer too slow or a body
// cut off are Transient; a stop, a refused certificate, a body over the limit, an address that
// is not https are Lasting.
enum class FailureKind { Lasting, Transient };

// A failed request: the transport's message, and whether it may pass.
struct HttpError : Error {
    FailureKind kind = FailureKind::Lasting;

    HttpError(Error error, FailureKind failure = FailureKind::Lasting)
        : Error(std::move(error)), kind(failure) {}
};

// Any thread. The failure of a body larger than `limit` bytes, announced or received.
Error body_too_large(std::uint64_t limit);

// The canonical reason phrase of an HTTP status code ("Not Found"), or empty when unknown.
std::string_view reason_phrase(long status);

class HttpClient {
public:
    explicit HttpClient(HttpSettings settings) : m_settings(std::move(settings)) {}

    // Returns false to stop before the body is read; the request then succeeds with the head.
    using HeadHandler = std::function<bool(const HttpResponseHead&)>;
    using ChunkHandler = std::function<void(std::span<const std::uint8_t>)>;

    // Any thread; blocks until the transfer ends. A GET with the given extra headers.
    // Only https is spoken, for the request and for every redirect it follows; certificates
    // and host names are always checked. `on_head` runs once, before the first chunk; `on_chunk`
    // for every chunk of the body. Fails with the transport's message, or when the body exceeds the
    // limit; the failure says whether it may pass.
    std::expected<HttpResponseHead, HttpError> get(const std::string& url,
                                                   const HeaderList& headers,
                                                   const HeadHandler& on_head,
                                                   const ChunkHandler& on_chunk) const;

    const HttpSettings& settings() const { return m_settings; }

private:
    HttpSettings m_settings;
};

}  // namespace qel::update
