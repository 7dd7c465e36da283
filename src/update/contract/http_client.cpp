#include "update/contract/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

namespace qel::update {
namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlDeleter>;

bool ensure_curl() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view SPACE = " \t\r\n";
    std::size_t first = text.find_first_not_of(SPACE);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return std::move(text).str();
}

// What the transfer callbacks share.
struct Transfer {
    CURL* handle = nullptr;
    const HttpSettings* settings = nullptr;
    const HttpClient::HeadHandler* on_head = nullptr;
    const HttpClient::ChunkHandler* on_chunk = nullptr;
    HttpResponseHead head;
    bool head_delivered = false;
    bool stopped = false;  // the head handler declined the body
    std::uint64_t received = 0;
    std::optional<Error> failure;  // a failure of ours that aborted the transfer

    std::string too_large() const {
        return "The response body is larger than the limit of " +
               std::to_string(settings->max_body_bytes) + " bytes";
    }

    // Delivers the final response's head once. False when the body must not be read.
    bool deliver_head() {
        if (head_delivered) {
            return !stopped;
        }
        head_delivered = true;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
        if (*on_head && !(*on_head)(head)) {
            stopped = true;
            return false;
        }
        if (auto announced = head.header("Content-Length")) {
            auto length = parse_content_length(*announced);
            if (length && *length > settings->max_body_bytes) {
                failure = Error(too_large());
                return false;
            }
        }
        return true;
    }
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    // Each response (a redirect, a 100 Continue, the final one) starts with its status line.
    if (line.starts_with("HTTP/")) {
        transfer->head.headers.clear();
        return line.size();
    }
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        transfer->head.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                            std::string(trim(line.substr(colon + 1))));
    }
    return line.size();
}

// Called by libcurl about once a second, and more often while data moves.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->settings->stop.stop_requested()) {
        transfer->failure = Error("the transfer was stopped");
        return 1;
    }
    return 0;
}

std::size_t on_body_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    if (!transfer->deliver_head()) {
        return CURL_WRITEFUNC_ERROR;
    }
    transfer->received += length;
    if (transfer->received > transfer->settings->max_body_bytes) {
        transfer->failure = Error(transfer->too_large());
        return CURL_WRITEFUNC_ERROR;
    }
    if (*transfer->on_chunk) {
        (*transfer->on_chunk)(std::span(reinterpret_cast<const std::uint8_t*>(data), length));
    }
    return length;
}

}  // namespace

std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const {
    std::optional<std::string_view> value;
    for (const auto& [key, text] : headers) {
        if (equals_ignoring_case(key, name)) {
            value = text;
        }
    }
    return value;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    if (value.empty() ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x21 && c <= 0x7E; })) {
        return std::nullopt;
    }
    if (value.front() == '+') {
        value.remove_prefix(1);
    }
    if (value.empty()) {
        return std::nullopt;
    }
    std::uint64_t number = 0;
    for (char c : value) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (number > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        number = number * 10 + digit;
    }
    return number;
}

std::string_view reason_phrase(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return {};
    }
}

std::expected<HttpResponseHead, Error> HttpClient::get(const std::string& url,
                                                       const HeaderList& headers,
                                                       const HeadHandler& on_head,
                                                       const ChunkHandler& on_chunk) const {
    if (!ensure_curl()) {
        return std::unexpected(Error("The HTTP client could not be initialised"));
    }
    CurlHandle handle(curl_easy_init());
    if (!handle) {
        return std::unexpected(Error("The HTTP client could not be initialised"));
    }
    CURL* curl = handle.get();

    CurlList header_list;
    for (const auto& [name, value] : headers) {
        std::string line = name + ": " + value;
        curl_slist* appended = curl_slist_append(header_list.get(), line.c_str());
        if (!appended) {
            return std::unexpected(Error("Out of memory while preparing the request"));
        }
        (void)header_list.release();
        header_list.reset(appended);
    }

    // The extra CA file adds to the system's trust store rather than replacing it.
    std::string trusted_pem;
    if (!m_settings.ca_file.empty()) {
        char* default_bundle = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CAINFO, &default_bundle);
        if (default_bundle) {
            trusted_pem = read_file(default_bundle).value_or("");
            trusted_pem += '\n';
        }
        auto extra = read_file(m_settings.ca_file);
        if (!extra) {
            return std::unexpected(
                Error("Could not read the CA certificate file " + m_settings.ca_file));
        }
        trusted_pem += *extra;
    }

    Transfer transfer;
    transfer.handle = curl;
    transfer.settings = &m_settings;
    transfer.on_head = &on_head;
    transfer.on_chunk = &on_chunk;
    char error_text[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, m_settings.user_agent.c_str());
    // Every request and every redirect hop uses TLS: an answer in clear text could withhold
    // updates or be anyone's.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!trusted_pem.empty()) {
        curl_blob blob{trusted_pem.data(), trusted_pem.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT,
                     static_cast<long>(m_settings.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, m_settings.low_speed_limit);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(m_settings.low_speed_time.count()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    if (m_settings.stop.stop_possible()) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }

    CURLcode code = curl_easy_perform(curl);
    if (transfer.failure) {
        return std::unexpected(std::move(*transfer.failure));
    }
    if (transfer.stopped) {
        return std::move(transfer.head);
    }
    if (code != CURLE_OK) {
        std::string detail = error_text[0] ? error_text : curl_easy_strerror(code);
        if (code == CURLE_UNSUPPORTED_PROTOCOL) {
            // Name the refused address: a redirect to clear text is what this usually is.
            char* refused = nullptr;
            curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &refused);
            detail = "only https is allowed, and the request led to " +
                     std::string(refused ? refused : url);
        }
        return std::unexpected(Error("error sending request for url (" + url + "): " + detail));
    }
    // A response without a body never reached the body callback.
    if (!transfer.deliver_head()) {
        if (transfer.failure) {
            return std::unexpected(std::move(*transfer.failure));
        }
    }
    return std::move(transfer.head);
}

}  // namespace qel::update
