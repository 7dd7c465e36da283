#include "update/contract/file_download.h"

#include "update/contract/download_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/os/posix_fd.h"

namespace qel::update {
namespace {

using shell::UniqueFd;

// Bytes read back from the file at a time, for the hooks of a resumed download.
constexpr std::size_t READ_BACK_SIZE = 64 * 1024;
// The largest resume record read: it holds a URL, two validators and a content type.
constexpr std::size_t MAX_RECORD_BYTES = 64 * 1024;

// What lets a download be continued: where it came from, what it was then, and how long.
struct ResumeRecord {
    std::string url;
    std::string etag;  // a strong one, or empty
    std::string last_modified;
    std::optional<std::uint64_t> total;
    std::string content_type;

    // What If-Range sends: the ETag, else Last-Modified; empty when there is neither.
    const std::string& validator() const { return etag.empty() ? last_modified : etag; }
};

Error file_error(const std::string& name, std::string_view what, int error) {
    return Error("The update file " + name + " could not be " + std::string(what),
                 std::generic_category().message(error));
}

Error request_error(const std::string& url, std::string_view detail) {
    return Error("error sending request for url (" + url + "): " + std::string(detail));
}

// A name of a file in the folder itself: no path, no "." or "..".
bool is_plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The file `name` in `folder`, made 0600 when it is not there. Links are not followed, and only
// a regular file of this user is taken: a link or another's file planted at the name is refused.
std::expected<UniqueFd, Error> open_private_file(int folder, const std::string& name) {
    UniqueFd file(::openat(folder, name.c_str(),
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!file.valid()) {
        if (errno == ELOOP) {
            return std::unexpected(
                Error("The update file " + name + " is a symbolic link: it is not followed"));
        }
        return std::unexpected(file_error(name, "opened", errno));
    }
    struct stat status{};
    if (::fstat(file.get(), &status) != 0) {
        return std::unexpected(file_error(name, "read", errno));
    }
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        return std::unexpected(
            Error("The update file " + name + " is not a regular file of this user: refused"));
    }
    if ((status.st_mode & 07777) != 0600 && ::fchmod(file.get(), 0600) != 0) {
        return std::unexpected(file_error(name, "made private", errno));
    }
    return file;
}

std::optional<ResumeRecord> read_record(int folder, const std::string& name) {
    UniqueFd file(::openat(folder, resume_record_name(name).c_str(),
                           O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat status{};
    if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size > static_cast<off_t>(MAX_RECORD_BYTES)) {
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t count = ::read(file.get(), text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return std::nullopt;
        }
        done += static_cast<std::size_t>(count);
    }
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    ResumeRecord record;
    auto text_field = [&json](const char* key, std::string& into) {
        if (json.contains(key) && json[key].is_string()) {
            into = json[key].get<std::string>();
        }
    };
    text_field("url", record.url);
    text_field("etag", record.etag);
    text_field("last_modified", record.last_modified);
    text_field("content_type", record.content_type);
    if (json.contains("total") && json["total"].is_number_unsigned()) {
        record.total = json["total"].get<std::uint64_t>();
    }
    return record;
}

// Written whole beside the file and renamed over the old record.
std::expected<void, Error> write_record(int folder, const std::string& name,
                                        const ResumeRecord& record) {
    nlohmann::json json{{"url", record.url},
                        {"etag", record.etag},
                        {"last_modified", record.last_modified},
                        {"content_type", record.content_type}};
    if (record.total) {
        json["total"] = *record.total;
    }
    const std::string final_name = resume_record_name(name);
    const std::string new_name = final_name + ".new";
    UniqueFd file(::openat(folder, new_name.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) {
        return std::unexpected(file_error(new_name, "written", errno));
    }
    auto written = shell::write_all(file.get(), json.dump() + "\n");
    file.reset();
    if (!written || ::renameat(folder, new_name.c_str(), folder, final_name.c_str()) != 0) {
        const int error = written ? errno : written.error().value();
        ::unlinkat(folder, new_name.c_str(), 0);
        return std::unexpected(file_error(final_name, "written", error));
    }
    return {};
}

void remove_record(int folder, const std::string& name) {
    ::unlinkat(folder, resume_record_name(name).c_str(), 0);
}

// The response's ETag when it is a strong one: a weak one cannot go into If-Range.
std::string strong_etag(const HttpResponseHead& head) {
    auto etag = head.header("ETag");
    return etag && !etag->starts_with("W/") ? std::string(*etag) : std::string();
}

bool write_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        ssize_t count = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            if (count == 0) {
                errno = EIO;
            }
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(count));
        offset += static_cast<std::uint64_t>(count);
    }
    return true;
}

// Hands the file's bytes from `from` to `to` to `bytes`, read back in blocks.
std::expected<void, Error> read_back(
    int fd, const std::string& name, std::uint64_t from, std::uint64_t to,
    const std::function<void(std::span<const std::uint8_t>)>& bytes) {
    std::vector<std::uint8_t> buffer(READ_BACK_SIZE);
    while (from < to) {
        const auto wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - from));
        ssize_t count = ::pread(fd, buffer.data(), wanted, static_cast<off_t>(from));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return std::unexpected(file_error(name, "read", count == 0 ? EIO : errno));
        }
        if (bytes) {
            bytes(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(count)));
        }
        from += static_cast<std::uint64_t>(count);
    }
    return {};
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty() || text.size() > 19 ||
        !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// How the answer to one request is taken.
enum class Answer {
    None,      // not taken (a failure says why)
    Body,      // its body goes into the file from the current end
    Complete,  // the file was complete already
    Restart,   // the file must start again at byte 0, with a new request
};

// One download in progress: the file, what it holds, and what the hooks have had.
class FileDownload {
public:
    FileDownload(const HttpClient& client, const std::string& url, const HeaderList& headers,
                 int folder, const std::string& name, std::uint64_t limit, const FileHooks& hooks)
        : m_client(client),
          m_url(url),
          m_headers(headers),
          m_folder(folder),
          m_name(name),
          m_limit(limit),
          m_hooks(hooks) {}

    // Opens the file and takes up what a record says of it, or starts it again.
    std::expected<void, Error> open();
    // One try: a request, and a second from byte 0 when the first cannot be continued.
    std::expected<StoredFile, TryFailure> attempt();

private:
    std::expected<void, Error> start_again();
    Answer take_head(const HttpResponseHead& head, bool resuming);
    Answer take_continuation(const HttpResponseHead& head);
    void take_chunk(std::span<const std::uint8_t> chunk);
    void fail(TryFailure failure);
    // Hands the bytes on disk that the hooks have not had yet to them.
    std::expected<void, Error> catch_up();
    StoredFile stored(std::string content_type) const {
        return {m_have, std::move(content_type), m_received};
    }

    const HttpClient& m_client;
    const std::string& m_url;
    const HeaderList& m_headers;
    const int m_folder;
    const std::string& m_name;
    const std::uint64_t m_limit;
    const FileHooks& m_hooks;

    UniqueFd m_file;
    std::optional<ResumeRecord> m_record;  // none: the file cannot be continued
    std::uint64_t m_have = 0;              // bytes in the file
    std::uint64_t m_delivered = 0;         // of them, handed to the hooks
    std::uint64_t m_received = 0;
    std::optional<std::uint64_t> m_total;
    std::string m_content_type;

    // The request under way: its failure, and the stop of its transfer by this download.
    std::optional<TryFailure> m_failure;
    std::stop_source* m_abort = nullptr;
};

std::expected<void, Error> FileDownload::open() {
    auto file = open_private_file(m_folder, m_name);
    if (!file) {
        return std::unexpected(file.error());
    }
    m_file = std::move(*file);
    struct stat status{};
    if (::fstat(m_file.get(), &status) != 0) {
        return std::unexpected(file_error(m_name, "read", errno));
    }
    m_have = static_cast<std::uint64_t>(status.st_size);
    m_record = read_record(m_folder, m_name);
    const bool usable = m_record && m_record->url == m_url && !m_record->validator().empty() &&
                        m_have > 0 && m_have <= m_limit &&
                        (!m_record->total || m_have <= *m_record->total);
    if (!usable) {
        return start_again();
    }
    m_total = m_record->total;
    m_content_type = m_record->content_type;
    return {};
}

std::expected<void, Error> FileDownload::start_again() {
    if (m_have > 0 && ::ftruncate(m_file.get(), 0) != 0) {
        return std::unexpected(file_error(m_name, "emptied", errno));
    }
    m_have = 0;
    m_total.reset();
    if (m_delivered > 0 && m_hooks.restart) {
        m_hooks.restart();
    }
    m_delivered = 0;
    m_record.reset();
    remove_record(m_folder, m_name);
    return {};
}

void FileDownload::fail(TryFailure failure) {
    if (!m_failure) {
        m_failure = std::move(failure);
    }
    if (m_abort) {
        m_abort->request_stop();
    }
}

std::expected<void, Error> FileDownload::catch_up() {
    if (auto read = read_back(m_file.get(), m_name, m_delivered, m_have, m_hooks.bytes); !read) {
        return read;
    }
    m_delivered = m_have;
    return {};
}

// A 206 or 416 answer to `Range: bytes=<have>-` with If-Range: the rest of the same file, or
// the file complete already; anything else starts the file again with a new request. (A 200 is
// the whole file, changed or not: it is taken as it comes.)
Answer FileDownload::take_continuation(const HttpResponseHead& head) {
    auto range = parse_content_range(head.header("Content-Range").value_or(""));
    const std::optional<std::uint64_t> recorded = m_record->total;
    if (head.status == 416) {
        const bool complete = range && !range->first && range->complete == m_have &&
                              (!recorded || *recorded == m_have);
        return complete ? Answer::Complete : Answer::Restart;
    }
    if (!range || range->first != m_have || !range->complete ||
        range->last != *range->complete - 1 || *range->complete > m_limit ||
        (recorded && *recorded != *range->complete)) {
        return Answer::Restart;
    }
    // A service that ignores If-Range still says which file it sends.
    if (const std::string etag = strong_etag(head);
        !m_record->etag.empty() && !etag.empty() && etag != m_record->etag) {
        return Answer::Restart;
    }
    m_total = range->complete;
    m_content_type = std::string(head.header("Content-Type").value_or(""));
    if (!recorded) {
        m_record->total = m_total;
        // Only the check of the next continuation is lost when this cannot be written.
        (void)write_record(m_folder, m_name, *m_record);
    }
    if (auto caught_up = catch_up(); !caught_up) {
        fail({std::move(caught_up.error()), FailureKind::Lasting, std::nullopt});
        return Answer::None;
    }
    if (m_hooks.progress) {
        m_hooks.progress(m_have, m_total);
    }
    return Answer::Body;
}

Answer FileDownload::take_head(const HttpResponseHead& head, bool resuming) {
    if (resuming && (head.status == 206 || head.status == 416)) {
        return take_continuation(head);
    }
    if (head.status != 200) {
        if (is_transient_status(head.status)) {
            fail(transient_answer(download_refused(head.status), head));
        } else {
            fail({download_refused(head.status), FailureKind::Lasting, std::nullopt});
        }
        return Answer::None;
    }
    // The whole file, from byte 0: asked for, or sent instead of the rest.
    std::optional<std::uint64_t> length;
    if (auto value = head.header("Content-Length")) {
        length = parse_content_length(*value);
    }
    if (length && *length > m_limit) {
        fail({body_too_large(m_limit), FailureKind::Lasting, std::nullopt});
        return Answer::None;
    }
    if (m_hooks.start && !m_hooks.start(length)) {
        fail({Error(std::string(DOWNLOAD_NOT_STARTED)), FailureKind::Lasting, std::nullopt});
        return Answer::None;
    }
    if (auto emptied = start_again(); !emptied) {
        fail({std::move(emptied.error()), FailureKind::Lasting, std::nullopt});
        return Answer::None;
    }
    m_total = length;
    m_content_type = std::string(head.header("Content-Type").value_or(""));
    ResumeRecord record{.url = m_url,
                        .etag = strong_etag(head),
                        .last_modified = std::string(head.header("Last-Modified").value_or("")),
                        .total = length,
                        .content_type = m_content_type};
    // Without a validator a later request could not tell whether it continues the same file.
    if (!record.validator().empty()) {
        if (auto written = write_record(m_folder, m_name, record); !written) {
            fail({std::move(written.error()), FailureKind::Lasting, std::nullopt});
            return Answer::None;
        }
        m_record = std::move(record);
    }
    return Answer::Body;
}

void FileDownload::take_chunk(std::span<const std::uint8_t> chunk) {
    if (m_failure) {
        return;
    }
    if (chunk.size() > m_limit - m_have) {
        fail({body_too_large(m_limit), FailureKind::Lasting, std::nullopt});
        return;
    }
    if (!write_at(m_file.get(), chunk, m_have)) {
        fail({file_error(m_name, "written", errno), FailureKind::Lasting, std::nullopt});
        return;
    }
    m_have += chunk.size();
    m_received += chunk.size();
    m_delivered += chunk.size();
    if (m_hooks.bytes) {
        m_hooks.bytes(chunk);
    }
    if (m_hooks.progress) {
        m_hooks.progress(m_have, m_total);
    }
}

std::expected<StoredFile, TryFailure> FileDownload::attempt() {
    // A second request only after the first started the file again: it cannot ask for a range.
    for (int request = 0; request < 2; ++request) {
        const bool resuming = m_record && m_have > 0;
        HeaderList headers = m_headers;
        if (resuming) {
            headers.emplace_back("Range", "bytes=" + std::to_string(m_have) + "-");
            headers.emplace_back("If-Range", m_record->validator());
        }
        // The transfer stops on the caller's stop, and on this download's own when what comes
        // cannot be taken (over the limit, a file that cannot be written).
        std::stop_source abort;
        std::stop_callback relay(m_client.settings().stop, [&abort] { abort.request_stop(); });
        HttpSettings settings = m_client.settings();
        settings.stop = abort.get_token();
        settings.max_body_bytes = std::min(settings.max_body_bytes, m_limit);
        m_failure.reset();
        m_abort = &abort;
        Answer answer = Answer::None;
        auto head = HttpClient(std::move(settings))
                        .get(
                            m_url, headers,
                            [&](const HttpResponseHead& response) {
                                answer = take_head(response, resuming);
                                return answer == Answer::Body;
                            },
                            [&](std::span<const std::uint8_t> chunk) { take_chunk(chunk); });
        m_abort = nullptr;
        if (m_failure) {
            return std::unexpected(std::move(*m_failure));
        }
        if (!head) {
            const FailureKind kind = head.error().kind;
            return std::unexpected(TryFailure{std::move(head.error()), kind, {}});
        }
        switch (answer) {
            case Answer::Restart:
                if (auto emptied = start_again(); !emptied) {
                    return std::unexpected(TryFailure{std::move(emptied.error())});
                }
                continue;
            case Answer::Complete:
                if (auto caught_up = catch_up(); !caught_up) {
                    return std::unexpected(TryFailure{std::move(caught_up.error())});
                }
                return stored(m_record->content_type);
            case Answer::Body:
                // A body that ended early without the transport noticing.
                if (m_total && m_have < *m_total) {
                    return std::unexpected(TryFailure{
                        request_error(m_url, "the body ended after " + std::to_string(m_have) +
                                                 " of " + std::to_string(*m_total) + " bytes"),
                        FailureKind::Transient,
                        {}});
                }
                return stored(m_content_type);
            case Answer::None:
                break;
        }
        break;
    }
    return std::unexpected(TryFailure{request_error(m_url, "the answer could not be taken")});
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
    constexpr std::string_view UNIT = "bytes ";
    if (!value.starts_with(UNIT)) {
        return std::nullopt;
    }
    value.remove_prefix(UNIT.size());
    const std::size_t slash = value.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view range = value.substr(0, slash);
    const std::string_view complete = value.substr(slash + 1);
    ContentRange parsed;
    if (complete != "*") {
        parsed.complete = parse_number(complete);
        if (!parsed.complete) {
            return std::nullopt;
        }
    }
    if (range == "*") {
        // The unsatisfied form always names the complete length.
        return parsed.complete ? std::optional(parsed) : std::nullopt;
    }
    const std::size_t dash = range.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    parsed.first = parse_number(range.substr(0, dash));
    parsed.last = parse_number(range.substr(dash + 1));
    if (!parsed.first || !parsed.last || *parsed.last < *parsed.first ||
        (parsed.complete && *parsed.last >= *parsed.complete)) {
        return std::nullopt;
    }
    return parsed;
}

std::string resume_record_name(const std::string& name) {
    return name + ".resume";
}

Error download_refused(long status) {
    std::string text = std::to_string(status);
    if (auto phrase = reason_phrase(status); !phrase.empty()) {
        text += " " + std::string(phrase);
    }
    return Error("Download request failed with status: " + text);
}

std::expected<StoredFile, Error> download_to_file(const HttpClient& client, const std::string& url,
                                                  const HeaderList& headers, int folder,
                                                  const std::string& name, std::uint64_t limit,
                                                  const FileHooks& hooks,
                                                  const RetryPolicy& retry) {
    if (!is_plain_name(name)) {
        return std::unexpected(Error("The update file name \"" + name + "\" is not a plain name"));
    }
    FileDownload download(client, url, headers, folder, name, limit, hooks);
    if (auto opened = download.open(); !opened) {
        return std::unexpected(std::move(opened.error()));
    }
    return with_retries<StoredFile>(retry, client.settings().stop,
                                    [&download] { return download.attempt(); });
}

}  // namespace qel::update
