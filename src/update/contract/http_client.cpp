#include "update/contract/http_client.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <array>
#include <memory>

#include "update/contract/proxy_route.h"
#include "update/contract/transfer_watchdog.h"
#include "url/url.h"

namespace qel::update {
namespace {

// Redirects followed before a request is given up as a loop.
constexpr int MAX_REDIRECTS = 10;
// Bytes read from the body at a time, and so the largest chunk handed on.
constexpr std::size_t READ_SIZE = 64 * 1024;

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// A main context of the call's own, the thread's default while the call runs: the session and
// whatever it schedules stay with the call, and never touch a loop the calling thread may run
// (the GTK main loop on the main thread).
class CallContext {
public:
    CallContext() : m_context(g_main_context_new()) {
        g_main_context_push_thread_default(m_context);
    }
    ~CallContext() {
        // Runs what the session left behind as it closed (a bounded number of times: nothing
        // of the call is waited for here).
        for (int i = 0; i < 100 && g_main_context_iteration(m_context, FALSE); ++i) {
        }
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }
    CallContext(const CallContext&) = delete;
    CallContext& operator=(const CallContext&) = delete;

private:
    GMainContext* m_context;
};

// The signal handlers of one request, disconnected before the request is let go, since the
// session may keep it a little longer than the call keeps what the handlers point to.
class RequestHandlers {
public:
    RequestHandlers(SoupMessage* message, gpointer data) : m_message(message), m_data(data) {}
    ~RequestHandlers() { g_signal_handlers_disconnect_by_data(m_message, m_data); }
    RequestHandlers(const RequestHandlers&) = delete;
    RequestHandlers& operator=(const RequestHandlers&) = delete;

private:
    SoupMessage* m_message;
    gpointer m_data;
};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

Error request_error(const std::string& url, std::string_view detail) {
    return Error("error sending request for url (" + url + "): " + std::string(detail));
}

Error https_only(const std::string& url, const std::string& led_to) {
    return request_error(url, "only https is allowed, and the request led to " + led_to);
}

std::string too_large(std::uint64_t limit) {
    return "The response body is larger than the limit of " + std::to_string(limit) + " bytes";
}

// Whether a request that could not be sent failed for a reason that may pass: the network or
// the service was not reachable just then, or dropped the connection.
FailureKind send_failure_kind(const GError* error) {
    if (!error) {
        return FailureKind::Transient;
    }
    if (error->domain == G_RESOLVER_ERROR) {
        return error->code == G_RESOLVER_ERROR_TEMPORARY_FAILURE ? FailureKind::Transient
                                                                 : FailureKind::Lasting;
    }
    if (error->domain != G_IO_ERROR) {
        return FailureKind::Lasting;
    }
    switch (error->code) {
        case G_IO_ERROR_CONNECTION_REFUSED:
        case G_IO_ERROR_CONNECTION_CLOSED:
        case G_IO_ERROR_TIMED_OUT:
        case G_IO_ERROR_HOST_UNREACHABLE:
        case G_IO_ERROR_NETWORK_UNREACHABLE:
        case G_IO_ERROR_PARTIAL_INPUT:
        case G_IO_ERROR_NOT_CONNECTED:
            return FailureKind::Transient;
        default:
            return FailureKind::Lasting;
    }
}

// The certificate check of a request beyond the TLS backend's own (the system's trust store):
// the extra CA file, and what was wrong with a certificate that was refused, for the message.
struct CertificateCheck {
    GTlsDatabase* extra = nullptr;
    GTlsCertificateFlags problems = GTlsCertificateFlags(0);
};

// A peer certificate that the system's trust store does not vouch for is still taken when it
// chains to a CA of the extra file, for the request's host name: the same checks, against the
// other store. Any other is refused, and why is kept.
gboolean accept_certificate(SoupMessage* message, GTlsCertificate* peer,
                            GTlsCertificateFlags errors, gpointer data) {
    auto* check = static_cast<CertificateCheck*>(data);
    check->problems = errors;
    if (!check->extra) {
        return FALSE;
    }
    GUri* uri = soup_message_get_uri(message);
    GObjectPtr<GSocketConnectable> identity(
        g_network_address_new(g_uri_get_host(uri), static_cast<guint16>(g_uri_get_port(uri))));
    GError* raw_error = nullptr;
    GTlsCertificateFlags problems = g_tls_database_verify_chain(
        check->extra, peer, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity.get(), nullptr,
        G_TLS_DATABASE_VERIFY_NONE, nullptr, &raw_error);
    GErrorPtr error(raw_error);
    if (!error && problems == 0) {
        return TRUE;
    }
    // The extra CAs know the issuer: what is wrong is what they found.
    if (!error && !(problems & G_TLS_CERTIFICATE_UNKNOWN_CA)) {
        check->problems = problems;
    }
    return FALSE;
}

// What was wrong with a refused certificate, in words.
std::string certificate_problems(GTlsCertificateFlags problems) {
    constexpr std::pair<GTlsCertificateFlags, std::string_view> WORDS[] = {
        {G_TLS_CERTIFICATE_UNKNOWN_CA, "its issuer is not a trusted CA"},
        {G_TLS_CERTIFICATE_BAD_IDENTITY, "it is not for this host name"},
        {G_TLS_CERTIFICATE_NOT_ACTIVATED, "it is not valid yet"},
        {G_TLS_CERTIFICATE_EXPIRED, "it has expired"},
        {G_TLS_CERTIFICATE_REVOKED, "it was revoked"},
        {G_TLS_CERTIFICATE_INSECURE, "its algorithm is insecure"},
        {G_TLS_CERTIFICATE_GENERIC_ERROR, "it could not be checked"},
    };
    std::string text;
    for (const auto& [flag, words] : WORDS) {
        if (problems & flag) {
            text += (text.empty() ? "" : ", ") + std::string(words);
        }
    }
    return text;
}

void on_request_sent(SoupMessage*, gpointer data) {
    static_cast<TransferWatchdog*>(data)->connected();
}

// Each request checks the service's certificate itself, as a fresh connection does: a TLS
// session that an earlier request of the process left is not resumed, where the TLS backend
// lets a connection say so (glib-networking's resumption skips the check; the one of Debian 12
// has no such switch, but there the trust settings are the same for every request of the shell).
void on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream* connection, gpointer) {
    if (event != G_SOCKET_CLIENT_TLS_HANDSHAKING || !G_IS_TLS_CLIENT_CONNECTION(connection)) {
        return;
    }
    constexpr const char* RESUMPTION = "session-resumption-enabled";
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(connection), RESUMPTION)) {
        g_object_set(connection, RESUMPTION, FALSE, nullptr);
    }
}

// How far a new connection of one request got, as GIO and libsoup report it: through an HTTP
// proxy, the connection is to the proxy, and the tunnel is open once the proxy is negotiated.
struct ConnectionSteps {
    bool connected = false;
    bool proxy_negotiating = false;
    bool proxy_negotiated = false;
};

void on_connection_step(SoupMessage*, GSocketClientEvent event, GIOStream*, gpointer data) {
    auto* steps = static_cast<ConnectionSteps*>(data);
    if (event == G_SOCKET_CLIENT_CONNECTED) {
        steps->connected = true;
    } else if (event == G_SOCKET_CLIENT_PROXY_NEGOTIATING) {
        steps->proxy_negotiating = true;
    } else if (event == G_SOCKET_CLIENT_PROXY_NEGOTIATED) {
        steps->proxy_negotiated = true;
    }
}

// "host:port", as a tunnel through a proxy is asked for.
std::string tunnel_target(const Url& url) {
    return url.hostname() + ":" + std::to_string(url.port_or_default().value_or(443));
}

// The cause at the end of a GIO message ("Could not connect to proxy server 127.0.0.1:
// Connection refused" ends in "Connection refused"), since the proxy is named by the caller.
std::string_view cause(std::string_view message) {
    const auto colon = message.rfind(": ");
    return colon == std::string_view::npos ? message : message.substr(colon + 2);
}

// The redirect statuses whose Location is followed.
bool is_redirect(guint status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HeaderList response_headers(SoupMessage* message) {
    HeaderList headers;
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, soup_message_get_response_headers(message));
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
        headers.emplace_back(name, value);
    }
    return headers;
}

// Lets go of a body that is not read to its end. Closed with a cancelled cancellable, libsoup
// drops the connection rather than read (and wait for) the rest.
void abandon_body(GInputStream* body) {
    GObjectPtr<GCancellable> cancelled(g_cancellable_new());
    g_cancellable_cancel(cancelled.get());
    g_input_stream_close(body, cancelled.get(), nullptr);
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

Error body_too_large(std::uint64_t limit) {
    return Error(too_large(limit));
}

std::expected<HttpResponseHead, HttpError> HttpClient::get(const std::string& url,
                                                           const HeaderList& headers,
                                                           const HeadHandler& on_head,
                                                           const ChunkHandler& on_chunk) const {
    auto first = Url::parse(url);
    if (!first) {
        return std::unexpected(
            request_error(url, "not a URL (" + std::string(Url::failure_reason(url)) + ")"));
    }
    // Every request and every redirect hop uses TLS: an answer in clear text could withhold
    // updates or be anyone's.
    if (first->scheme() != "https") {
        return std::unexpected(https_only(url, url));
    }

    // Before the call's own main context: see ProxyRoute::for_request.
    const ProxyRoute proxy_route =
        ProxyRoute::for_request(first->serialize(Url::Fragment::Exclude));

    CallContext context;
    GObjectPtr<GCancellable> cancellable(g_cancellable_new());

    // The extra CA file adds to the system's trust store rather than replacing it.
    CertificateCheck certificate_check;
    GObjectPtr<GTlsDatabase> extra_database;
    if (!m_settings.ca_file.empty()) {
        GError* raw_error = nullptr;
        extra_database.reset(g_tls_file_database_new(m_settings.ca_file.c_str(), &raw_error));
        GErrorPtr error(raw_error);
        if (!extra_database) {
            return std::unexpected(
                Error("Could not read the CA certificate file " + m_settings.ca_file,
                      error ? error->message : ""));
        }
        certificate_check.extra = extra_database.get();
    }

    TransferWatchdog watchdog({.connect_timeout = m_settings.connect_timeout,
                               .low_speed_time = m_settings.low_speed_time,
                               .low_speed_limit = m_settings.low_speed_limit},
                              [&cancellable] { g_cancellable_cancel(cancellable.get()); });
    std::stop_callback on_stop(m_settings.stop,
                               [&cancellable] { g_cancellable_cancel(cancellable.get()); });
    // Why a transfer that failed on a cancelled read failed. A stop is meant; a connection too
    // slow to make or to use may be better the next time.
    auto cancelled_error = [&](const std::string& address, const GError* error) {
        if (m_settings.stop.stop_requested()) {
            return HttpError(Error("the transfer was stopped"));
        }
        if (auto reason = watchdog.reason()) {
            return HttpError(request_error(address, *reason), FailureKind::Transient);
        }
        return HttpError(request_error(address, error ? error->message : "the transfer failed"));
    };

    // The session goes through the route's proxy (the desktop's settings, else the
    // environment's), and keeps GIO's TLS backend and trust store, end to end through a proxy's
    // tunnel. Bodies come as the service sends them: without the content decoder, a package is
    // never unpacked on the way.
    GObjectPtr<SoupSession> session(soup_session_new_with_options(
        "user-agent", m_settings.user_agent.empty() ? nullptr : m_settings.user_agent.c_str(),
        "timeout", 0u, nullptr));
    soup_session_remove_feature_by_type(session.get(), SOUP_TYPE_CONTENT_DECODER);
    if (GProxyResolver* resolver = proxy_route.own_resolver()) {
        soup_session_set_proxy_resolver(session.get(), resolver);
    }

    Url current = std::move(*first);
    std::string first_host = current.host();
    GObjectPtr<SoupMessage> message;
    GObjectPtr<GInputStream> body;
    for (int redirects = 0;; ++redirects) {
        const std::string address = current.serialize(Url::Fragment::Exclude);
        message.reset(soup_message_new("GET", address.c_str()));
        if (!message) {
            return std::unexpected(request_error(url, "the address " + address + " is not usable"));
        }
        RequestHandlers handlers(message.get(), &watchdog);
        RequestHandlers check_handlers(message.get(), &certificate_check);
        ConnectionSteps steps;
        RequestHandlers step_handlers(message.get(), &steps);
        soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
        SoupMessageHeaders* request_headers = soup_message_get_request_headers(message.get());
        for (const auto& [name, value] : headers) {
            // Credentials given for the first host do not travel to another one.
            if (current.host() != first_host && (equals_ignoring_case(name, "Authorization") ||
                                                 equals_ignoring_case(name, "Cookie"))) {
                continue;
            }
            soup_message_headers_append(request_headers, name.c_str(), value.c_str());
        }
        g_signal_connect(message.get(), "wrote-headers", G_CALLBACK(on_request_sent), &watchdog);
        g_signal_connect(message.get(), "network-event", G_CALLBACK(on_network_event), &watchdog);
        g_signal_connect(message.get(), "accept-certificate", G_CALLBACK(accept_certificate),
                         &certificate_check);
        g_signal_connect(message.get(), "network-event", G_CALLBACK(on_connection_step), &steps);

        watchdog.connecting();
        GError* raw_error = nullptr;
        body.reset(soup_session_send(session.get(), message.get(), cancellable.get(), &raw_error));
        GErrorPtr error(raw_error);
        if (!body) {
            if (g_cancellable_is_cancelled(cancellable.get())) {
                return std::unexpected(cancelled_error(url, error.get()));
            }
            std::string detail = error ? error->message : "no answer from the service";
            if (error && g_error_matches(error.get(), G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE) &&
                certificate_check.problems) {
                detail += ": " + certificate_problems(certificate_check.problems);
            }
            // A proxy that was not reached, or that dropped the tunnel before opening it, is
            // named: the service was never asked.
            if (!steps.connected || (steps.proxy_negotiating && !steps.proxy_negotiated)) {
                if (auto proxy = proxy_route.proxy_for(address)) {
                    detail = steps.connected
                                 ? "the proxy " + *proxy + " did not open a tunnel to " +
                                       tunnel_target(current) + ": " + detail
                                 : "the proxy " + *proxy +
                                       " cannot be reached: " + std::string(cause(detail));
                }
            }
            return std::unexpected(
                HttpError(request_error(url, detail), send_failure_kind(error.get())));
        }
        // The proxy answered the request for a tunnel itself, and refused it.
        if (steps.proxy_negotiating && !steps.proxy_negotiated) {
            abandon_body(body.get());
            const guint status = soup_message_get_status(message.get());
            std::string answer = std::to_string(status);
            if (auto phrase = reason_phrase(status); !phrase.empty()) {
                answer += " " + std::string(phrase);
            }
            const std::string proxy = proxy_route.proxy_for(address).value_or("(unknown)");
            return std::unexpected(
                HttpError(request_error(url, "the proxy " + proxy + " answered " + answer +
                                                 " to CONNECT " + tunnel_target(current))));
        }
        // Connected by now, whether or not the request's head was seen going out.
        watchdog.connected();

        const guint status = soup_message_get_status(message.get());
        const char* location = soup_message_headers_get_one(
            soup_message_get_response_headers(message.get()), "Location");
        if (!is_redirect(status) || !location) {
            break;
        }
        abandon_body(body.get());
        auto next = Url::parse(location, &current);
        if (!next) {
            return std::unexpected(
                request_error(url, "the redirect to " + std::string(location) + " is not a URL"));
        }
        if (next->scheme() != "https") {
            return std::unexpected(https_only(url, next->href()));
        }
        if (redirects == MAX_REDIRECTS) {
            return std::unexpected(
                request_error(url, "more than " + std::to_string(MAX_REDIRECTS) + " redirects"));
        }
        current = std::move(*next);
    }

    HttpResponseHead head;
    head.status = soup_message_get_status(message.get());
    head.headers = response_headers(message.get());
    if (on_head && !on_head(head)) {
        abandon_body(body.get());
        return head;
    }
    if (auto announced = head.header("Content-Length")) {
        auto length = parse_content_length(*announced);
        if (length && *length > m_settings.max_body_bytes) {
            abandon_body(body.get());
            return std::unexpected(Error(too_large(m_settings.max_body_bytes)));
        }
    }

    std::array<std::uint8_t, READ_SIZE> buffer;
    std::uint64_t received = 0;
    for (;;) {
        GError* raw_error = nullptr;
        gssize count = g_input_stream_read(body.get(), buffer.data(), buffer.size(),
                                           cancellable.get(), &raw_error);
        GErrorPtr error(raw_error);
        if (count < 0) {
            if (g_cancellable_is_cancelled(cancellable.get())) {
                return std::unexpected(cancelled_error(url, error.get()));
            }
            // The body was cut off on the way.
            return std::unexpected(HttpError(
                request_error(url, error ? error->message : "the answer could not be read"),
                FailureKind::Transient));
        }
        if (count == 0) {
            break;
        }
        watchdog.received(static_cast<std::size_t>(count));
        received += static_cast<std::uint64_t>(count);
        if (received > m_settings.max_body_bytes) {
            abandon_body(body.get());
            return std::unexpected(Error(too_large(m_settings.max_body_bytes)));
        }
        if (on_chunk) {
            on_chunk(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(count)));
        }
    }
    g_input_stream_close(body.get(), cancellable.get(), nullptr);
    return head;
}

}  // namespace qel::update
