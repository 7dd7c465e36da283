/*
 * Finds a newer release for this installation, decides whether it may be taken now, and fetches
 * and verifies its package. Updater::create validates the settings; check then asks one or two
 * channels, where check_channel turns an endpoint's answer into a manifest and decide_offer turns
 * the manifest into an offer, a held release or nothing. An offer is an UpdateInfo, which carries
 * the URL, signature and key that download and verify_file work from. Signature checks go through
 * PackageVerification: the bytes are either streamed into it or, when it needs the whole package,
 * mapped from the finished file.
 */
#include "update/contract/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "shell/os/posix_fd.h"
#include "update/contract/file_mapping.h"
#include "update/contract/manifest.h"
#include "update/signature/minisign.h"
#include "url/url.h"

namespace qel::update {
namespace {

constexpr std::string_view HTTPS_REQUIRED =
    "The configured updater endpoint must use a secure protocol like `https`.";

// Stops at the first endpoint that does not parse or is not https. An empty list passes, which is
// why create rejects one before calling this.
std::expected<void, Error> check_https(const std::vector<std::string>& endpoints) {
    for (const auto& endpoint : endpoints) {
        auto url = parse_absolute_url(endpoint);
        if (!url) {
            return std::unexpected(url.error());
        }
        if (url->scheme() != "https") {
            return std::unexpected(Error(std::string(HTTPS_REQUIRED)));
        }
    }
    return {};
}

// The search goes on after the inserted text, so a value that itself contains `from` is not
// expanded again and the loop ends. `from` must not be empty: an empty text is found at every
// position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

// Adds an Accept header unless one is configured.
HeaderList with_accept(HeaderList headers, std::string_view media_type) {
    // Header names are compared without regard to case. The four-iterator std::equal also compares
    // lengths, so "Accept-Language" does not count as "Accept". The cast is needed because
    // std::tolower is undefined for negative char values.
    bool has_accept = std::any_of(headers.begin(), headers.end(), [](const auto& header) {
        return std::equal(
            header.first.begin(), header.first.end(), std::string_view("accept").begin(),
            std::string_view("accept").end(),
            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    });
    if (!has_accept) {
        headers.emplace_back("Accept", media_type);
    }
    return headers;
}

// Whether canonical version text `a` names a later version than `b`.
bool later_version(std::string_view a, std::string_view b) {
    // Text that does not parse gives false, so check keeps the offer it already has. The
    // comparison is by version and not by text: 1.10.0 is later than 1.9.0, though it sorts before
    // it as a string.
    auto first = semver::Version::parse(a);
    auto second = semver::Version::parse(b);
    return first && second && semver::is_newer(*first, *second);
}

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// A placeholder of an endpoint URL and its value.
using Placeholder = std::pair<std::string_view, std::string_view>;

// The endpoint with its placeholders filled in, as a serialized URL. The URL serializer writes
// "{" and "}" as %7B and %7D in a path but keeps them in a query, so both spellings of each
// placeholder are filled in.
std::expected<std::string, Error> fill_endpoint(std::string_view endpoint,
                                                std::span<const Placeholder> placeholders) {
    auto base = parse_absolute_url(endpoint);
    if (!base) {
        return std::unexpected(base.error());
    }
    std::string text = base->href();
    for (const auto& [name, value] : placeholders) {
        // With `target` set to "linux", a path "/%7B%7Btarget%7D%7D/latest" becomes
        // "/linux/latest".
        replace_all(text, "%7B%7B" + std::string(name) + "%7D%7D", value);
    }
    for (const auto& [name, value] : placeholders) {
        replace_all(text, "{{" + std::string(name) + "}}", value);
    }
    // Parsed a second time because the values went in as plain text: the result must still be a
    // valid URL, and href gives it in serialized form.
    auto url = parse_absolute_url(text);
    if (!url) {
        return std::unexpected(url.error());
    }
    return url->href();
}

// An endpoint's answer: its status, and its body when the status is a success with content.
struct Answer {
    long status = 0;
    std::string body;
};

// A failed request, and whether it failed while the service's answer was being read.
struct FetchFailure {
    Error error;
    // Taken from fetch_answer's `reading_body`, so it is true only when a success head with
    // content had been accepted. check_channel ends the whole check on it instead of trying the
    // next endpoint.
    bool answered = false;
};

// The endpoint's answer, asked again while it fails for a passing reason (a transport failure
// or a 5xx or 429 status) and the policy allows; then the last answer or failure stands.
std::expected<Answer, FetchFailure> fetch_answer(const HttpClient& client, const std::string& url,
                                                 const HeaderList& headers,
                                                 const RetryPolicy& retry) {
    // Made once, outside the loop, so that all tries of this request draw on the same retry
    // allowance.
    Backoff backoff(retry, client.settings().stop);
    for (;;) {
        // A fresh answer for each try: a body cut off halfway must not be left in front of the
        // next try's bytes.
        Answer answer;
        bool reading_body = false;
        auto head = client.get(
            url, headers,
            [&](const HttpResponseHead& response) {
                // The body is wanted only for a success with content. For a 404 or a 204 the
                // callback returns false and `body` stays empty.
                reading_body = is_success(response.status) && response.status != 204;
                return reading_body;
            },
            [&](std::span<const std::uint8_t> chunk) {
                answer.body.append(chunk.begin(), chunk.end());
            });
        if (!head) {
            // The backoff is asked only about transient failures; a lasting one is returned at
            // once. When the backoff allows no further try, the transient failure is returned in
            // the same way.
            if (head.error().kind == FailureKind::Transient &&
                backoff.wait_before_retry(std::nullopt, head.error())) {
                continue;
            }
            return std::unexpected(FetchFailure{std::move(head.error()), reading_body});
        }
        // A passing status such as 503 is retried while the backoff allows. After that it is
        // returned as an ordinary Answer with its status, not as a FetchFailure, so check_channel
        // records it and moves on to the next endpoint. A 404 is not transient and gets there on
        // the first try.
        if (auto passing =
                is_transient_status(head->status)
                    ? std::optional(transient_answer(download_refused(head->status), *head))
                    : std::nullopt;
            passing && backoff.wait_before_retry(passing->retry_after, passing->error)) {
            continue;
        }
        answer.status = head->status;
        return answer;
    }
}

// `package` stays empty because the bytes arrive later, through add() while they are streamed or
// through finish() with the mapped file.
SignedPackage signed_package(const UpdateInfo& update) {
    return SignedPackage{.package = {},
                         .signature_text = update.signature,
                         .pubkey = update.pubkey,
                         .announced_version = update.version,
                         .require_signed_version = update.require_signed_version};
}

// The verdict of a verification that has had the file's bytes, or needs the whole file.
std::expected<void, Error> finish_with_file(PackageVerification& verification, int file) {
    // Without the need for the whole package the file is not read here at all, so the caller must
    // already have passed every byte to add(), in order. Otherwise the mapping has to stay alive
    // until finish() returns, which its scope ensures.
    if (!verification.needs_whole_package()) {
        return verification.finish();
    }
    auto mapping = FileMapping::map(file);
    if (!mapping) {
        return std::unexpected(mapping.error());
    }
    return verification.finish(mapping->bytes());
}

// The first bytes of a download as it is stored, for check_download's look at them.
class DownloadHead {
public:
    // Needed when a download starts over: the head must describe the file as finally stored, not
    // an abandoned attempt.
    void restart() { m_bytes.clear(); }
    void add(std::span<const std::uint8_t> bytes) {
        // The min keeps the unsigned subtraction from wrapping. If the limit were 512 with 500
        // bytes held, a chunk of 100 would add its first 12; from then on `room` is 0 and further
        // chunks add nothing.
        const std::size_t room =
            DOWNLOAD_HEAD_BYTES - std::min(m_bytes.size(), DOWNLOAD_HEAD_BYTES);
        const auto taken = bytes.first(std::min(room, bytes.size()));
        m_bytes.insert(m_bytes.end(), taken.begin(), taken.end());
    }
    // The span points into the member vector, so a later add or restart can leave it dangling.
    std::span<const std::uint8_t> bytes() const { return m_bytes; }

private:
    std::vector<std::uint8_t> m_bytes;
};

// The results are ignored, so a file or record that does not exist is no error. Both have to go: a
// resume record left behind would describe a file that is no longer there.
void remove_download(int folder, const std::string& name) {
    ::unlinkat(folder, name.c_str(), 0);
    ::unlinkat(folder, resume_record_name(name).c_str(), 0);
}

// The chosen platform entry's "index" field: its https URL and signature, or why it cannot be
// used. A client that does not know the field ignores it, so its faults cost only the small
// update.
void read_index_field(const nlohmann::json& raw, const UpdaterSettings& settings,
                      UpdateInfo& info) {
    // Without a "platforms" object the manifest itself is the entry, and its top-level "index" is
    // read.
    const nlohmann::json* entry = &raw;
    // contains() is asked before each lookup because operator[] on a const json object must not be
    // given a missing key.
    if (raw.contains("platforms") && raw["platforms"].is_object()) {
        entry = nullptr;
        // The first key present wins, even if its entry has no "index"; the more general key is
        // not tried after it.
        for (const std::string& key : settings.platform_keys()) {
            if (raw["platforms"].contains(key)) {
                entry = &raw["platforms"][key];
                break;
            }
        }
    }
    // An absent or null index is an ordinary case and leaves no `index_problem`. A malformed one
    // below sets it, yet the offer itself still stands.
    if (entry == nullptr || !entry->is_object() || !entry->contains("index") ||
        (*entry)["index"].is_null()) {
        return;
    }
    const nlohmann::json& index = (*entry)["index"];
    if (!index.is_object() || !index.contains("url") || !index["url"].is_string() ||
        !index.contains("signature") || !index["signature"].is_string()) {
        info.index_problem = "the manifest's `index` lacks its `url` or `signature`";
        return;
    }
    const std::string& url = index["url"].get_ref<const std::string&>();
    if (auto parsed = parse_absolute_url(url); !parsed || parsed->scheme() != "https") {
        info.index_problem = "the bundle index URL `" + url + "` must use https";
        return;
    }
    // URL and signature are set together, after all the tests, so one is not filled in without the
    // other.
    info.index_url = url;
    info.index_signature = index["signature"].get<std::string>();
}

}  // namespace

// Accepts 1 to 32 characters: lowercase ASCII letters and digits anywhere, and "-", "_" or "."
// from the second character on. So "beta-2" passes, while "Beta", "-beta" and an empty name do
// not.
bool is_channel_name(std::string_view name) {
    auto allowed = [](char c, bool first) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               (!first && (c == '-' || c == '_' || c == '.'));
    };
    if (name.empty() || name.size() > 32) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (!allowed(name[i], i == 0)) {
            return false;
        }
    }
    return true;
}

// Ends in one of four ways: an empty outcome when the version is not newer, a held release with
// its reason, an offer, or an error. The rollout is judged before the package, so a halted release
// that also lacks a package for this platform is reported as held and not as an error.
std::expected<CheckOutcome, Error> decide_offer(Manifest manifest, const UpdaterSettings& settings,
                                                CheckKind kind) {
    CheckOutcome outcome;
    // Only a strictly newer version is offered: no downgrades, no re-installs.
    if (!semver::is_newer(manifest.version, settings.current_version)) {
        return outcome;
    }
    const std::string version = manifest.version.to_string();

    // Whom the maker means to reach. Fields that cannot be read take the release to nobody.
    auto rollout = read_rollout(manifest.raw);
    if (!rollout) {
        outcome.held.push_back(
            {version, HoldReason::Unreadable, "not taken: " + rollout.error().message});
        return outcome;
    }
    // Tested before `kind` is looked at, so a halt applies to every kind of check. The held entry
    // also lets check drop the same version when another channel offers it.
    if (rollout->halted) {
        outcome.held.push_back({version, HoldReason::Halted, "halted by its maker"});
        return outcome;
    }
    // The schedule binds scheduled checks only; for any other kind a release that is not halted is
    // offered whatever its share.
    if (kind == CheckKind::Scheduled && !rollout->steps.empty()) {
        // A time given in the settings replaces the clock. The clock is floored to whole seconds
        // because the steps are timed in whole seconds.
        const auto now = settings.now.value_or(
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
        // Worked out anew at each check, so a release held now can be offered later under the same
        // manifest. An installation with bucket 0.07 is held while the share is 0.01 and gets the
        // release once it is 0.10.
        const double share = rollout_share(*rollout, now);
        // Without an id this installation comes last: only a release out to everyone.
        const double bucket =
            settings.install_id.empty() ? 1.0 : rollout_bucket(settings.install_id, version);
        if (!(bucket < share)) {
            char percent[16];
            // %g drops trailing zeros and keeps at most six significant digits, so a share of 0.5
            // gives "50" and 0.025 gives "2.5"; such text fits in the 16 bytes.
            std::snprintf(percent, sizeof percent, "%g", share * 100);
            outcome.held.push_back({version, HoldReason::NotYet,
                                    "not yet offered to this installation (out to " +
                                        std::string(percent) + "% of installations)"});
            return outcome;
        }
    }

    // The message lists the keys that were looked for. For target "linux", arch "x86_64" and
    // bundle type "deb" they are "linux-x86_64-deb" and "linux-x86_64".
    if (!manifest.package) {
        std::string keys;
        for (const auto& key : settings.platform_keys()) {
            keys += (keys.empty() ? "\"" : ", \"") + key + "\"";
        }
        return std::unexpected(Error("None of the fallback platforms `[" + keys +
                                     "]` were found in the response `platforms` object"));
    }

    // The manifest is not signed, but the package's signature is checked; the package still
    // travels over TLS only, so that no one on the way can even withhold it.
    if (auto package_url = parse_absolute_url(manifest.package->url);
        !package_url || package_url->scheme() != "https") {
        return std::unexpected(Error("The update package URL `" + manifest.package->url +
                                     "` must use a secure protocol like `https`."));
    }

    UpdateInfo& info = outcome.offer.emplace();
    info.version = version;
    info.current_version = settings.current_version.to_string();
    info.notes = std::move(manifest.notes);
    info.pub_date = std::move(manifest.pub_date);
    info.download_url = std::move(manifest.package->url);
    info.signature = std::move(manifest.package->signature);
    info.package_size = manifest.package->size;
    // Must come before the next statement, which moves the raw manifest away.
    read_index_field(manifest.raw, settings, info);
    info.raw_json = std::move(manifest.raw);
    // The key comes from the settings and not from the manifest, so a manifest cannot name the key
    // its own package is checked against.
    info.pubkey = settings.pubkey;
    info.require_signed_version = settings.require_signed_version;
    info.headers = settings.headers;
    return outcome;
}

std::expected<std::string, Error> endpoint_url(std::string_view endpoint,
                                               const UpdaterSettings& settings) {
    // Kept in a named variable because the placeholders hold views: the text must live until
    // fill_endpoint returns.
    const std::string current = encode_version_for_url(settings.current_version.to_string());
    const Placeholder placeholders[] = {
        {"current_version", current},  {"target", settings.target},
        {"arch", settings.arch},       {"bundle_type", settings.bundle_type},
        {"channel", settings.channel},
    };
    return fill_endpoint(endpoint, placeholders);
}

std::vector<std::string> UpdaterSettings::platform_keys() const {
    // Most specific first: read_index_field takes the first key the manifest has, so an entry for
    // the bundle type goes before the general one.
    return {target + "-" + arch + "-" + bundle_type, target + "-" + arch};
}

// The path that an update replaces. "/Applications/App.app/Contents/MacOS/app" gives
// "/Applications/App.app", two levels above the executable's folder; elsewhere "/opt/app/bin/app"
// gives "/opt/app/bin". A bare file name has no parent folder and fails.
std::expected<std::filesystem::path, Error> bundle_path_for(
    const std::filesystem::path& executable_path) {
    auto failed = [] {
        return std::unexpected(Error("Failed to determine updater package extract path."));
    };
    std::filesystem::path folder = executable_path.parent_path();
    if (folder.empty()) {
        return failed();
    }
    if (folder.string().find("Contents/MacOS") == std::string::npos) {
        return folder;
    }
    std::filesystem::path app = folder.parent_path().parent_path();
    if (app.empty()) {
        return failed();
    }
    return app;
}

std::string encode_version_for_url(std::string_view version) {
    constexpr char HEX[] = "0123456789ABCDEF";
    std::string encoded;
    for (char c : version) {
        // Unsigned, so that a byte of 0x80 or more does not become a negative index into HEX.
        auto byte = static_cast<unsigned char>(c);
        // Escapes control characters, DEL, non-ASCII bytes and "+", which many services read as a
        // space in a query. "1.2.0+5" becomes "1.2.0%2B5": "+" is 0x2B, whose halves 2 and 11 pick
        // "2" and "B". Other characters, "%" included, pass unchanged.
        if (byte < 0x20 || byte >= 0x7F || c == '+') {
            encoded += '%';
            encoded += HEX[byte >> 4];
            encoded += HEX[byte & 0x0F];
        } else {
            encoded += c;
        }
    }
    return encoded;
}

std::expected<Updater, Error> Updater::create(UpdaterSettings settings) {
    if (settings.endpoints.empty()) {
        return std::unexpected(Error("Updater does not have any endpoints set."));
    }
    if (auto https = check_https(settings.endpoints); !https) {
        return std::unexpected(https.error());
    }
    // Set before the settings are stored, so every client built from them later sends the same
    // user agent.
    if (settings.http.user_agent.empty()) {
        settings.http.user_agent = "qel-ai-updater/" + settings.current_version.to_string();
    }
    auto bundle_path = bundle_path_for(settings.executable_path);
    if (!bundle_path) {
        return std::unexpected(bundle_path.error());
    }
    return Updater(std::move(settings), std::move(*bundle_path));
}

// Offers the newest version found on the installation's own channel and on the stable one: if its
// own has 1.3.0-rc.1 and stable has 1.3.0, the latter is offered. One channel failing does not
// keep the other from being asked.
std::expected<CheckOutcome, Error> Updater::check(CheckKind kind) const {
    std::vector<UpdaterSettings> channels{m_settings};
    if (m_settings.channel != STABLE_CHANNEL) {
        channels.push_back(m_settings);
        channels.back().channel = std::string(STABLE_CHANNEL);
        // Endpoints without {{channel}} ask the same service either way: once is enough.
        bool same = true;
        for (const std::string& endpoint : m_settings.endpoints) {
            auto own = endpoint_url(endpoint, channels[0]);
            auto stable = endpoint_url(endpoint, channels[1]);
            // An endpoint that cannot be filled in also counts as different, so both channels stay
            // and check_channel reports the error.
            same = same && own && stable && *own == *stable;
        }
        if (same) {
            channels.pop_back();
        }
    }
    CheckOutcome outcome;
    std::optional<Error> failure;
    for (const UpdaterSettings& channel : channels) {
        auto checked = check_channel(channel, kind);
        if (!checked) {
            // Only the first failure is kept to be returned. The own channel is asked first, so
            // its error goes before the stable channel's; the notes record both.
            if (!failure) {
                failure = checked.error();
            }
            outcome.notes.push_back("[qel] update check (" + channel.channel +
                                    " channel): " + checked.error().with_detail());
            continue;
        }
        for (HeldRelease& held : checked->held) {
            outcome.held.push_back(std::move(held));
        }
        // Equal versions do not replace each other, so the own channel's offer stands when stable
        // has the same release.
        if (checked->offer &&
            (!outcome.offer || later_version(checked->offer->version, outcome.offer->version))) {
            outcome.offer = std::move(checked->offer);
        }
    }
    // A release halted on any channel is taken by nobody new.
    if (outcome.offer &&
        std::any_of(outcome.held.begin(), outcome.held.end(), [&](const HeldRelease& held) {
            return held.reason == HoldReason::Halted && held.version == outcome.offer->version;
        })) {
        outcome.offer.reset();
    }
    // An offer outweighs a failed channel, whose error then remains in the notes. Without an offer
    // the failure is returned, since "nothing new" would be based on only part of the answers.
    if (failure && !outcome.offer) {
        return std::unexpected(std::move(*failure));
    }
    if (!failure) {
        outcome.notes.clear();
    }
    return outcome;
}

// Tries the endpoints in order until one settles the matter: a manifest that can be read, a 204,
// an answer that broke off, or one that is not JSON. Refusals, unreachable services and JSON that
// is no valid manifest lead on to the next endpoint.
std::expected<CheckOutcome, Error> Updater::check_channel(const UpdaterSettings& settings,
                                                          CheckKind kind) const {
    const HeaderList headers = with_accept(settings.headers, "application/json");
    HttpSettings manifest_http = settings.http;
    // Set on a copy, so package downloads keep their own limit. The min lets a smaller configured
    // limit still apply.
    manifest_http.max_body_bytes = std::min(manifest_http.max_body_bytes, MAX_MANIFEST_BYTES);
    const HttpClient client(manifest_http);
    const std::vector<std::string> platform_keys = settings.platform_keys();

    std::optional<Error> last_error;
    std::optional<Manifest> manifest;
    // The last answer with a status other than 200 and 204, named in a failure's detail: the
    // message stays what it always was, and the detail says what the service said, and where.
    std::string odd_answer;
    bool answered_none = false;
    // Holds `odd_answer` by reference, so it uses the text as it is when an error is returned. A
    // detail the error already has is kept.
    auto failure = [&odd_answer](Error error) {
        if (error.detail.empty()) {
            error.detail = odd_answer;
        }
        return std::unexpected(std::move(error));
    };
    for (const auto& endpoint : settings.endpoints) {
        // 1. Fill in the endpoint.
        auto url = endpoint_url(endpoint, settings);
        if (!url) {
            return std::unexpected(url.error());
        }
        // 2. Fetch its answer. An error once the service has answered ends the check; any
        // other, or a refusal, moves on to the next endpoint.
        auto fetched = fetch_answer(client, *url, headers, settings.retry);
        if (!fetched) {
            if (fetched.error().answered) {
                return failure(std::move(fetched.error().error));
            }
            last_error = std::move(fetched.error().error);
            continue;
        }
        // Another 2xx status, such as 203, is noted here too, but its body is still read as a
        // manifest below.
        if (fetched->status != 200 && fetched->status != 204) {
            std::string status = std::to_string(fetched->status);
            if (auto phrase = reason_phrase(fetched->status); !phrase.empty()) {
                status += " " + std::string(phrase);
            }
            odd_answer = "the update service answered " + status + " to " + *url;
        }
        // `last_error` is left as it is. If every endpoint refuses, with 404 for instance, the
        // loop ends without a manifest or error, and the general message below is returned with
        // `odd_answer` as its detail.
        if (!is_success(fetched->status)) {
            continue;
        }
        // The service has nothing to offer. This settles the check, so an earlier endpoint's error
        // is dropped and the outcome is empty, not a failure.
        if (fetched->status == 204) {
            answered_none = true;
            last_error.reset();
            break;
        }
        // 3. Read the manifest. An answer that is not JSON ends the check.
        auto read = read_manifest(fetched->body, platform_keys);
        if (!read) {
            if (read.error().kind == ManifestFailure::NotJson) {
                return failure(Error(std::move(read.error().message)));
            }
            last_error = Error(std::move(read.error().message));
            continue;
        }
        // Without this an earlier endpoint's error would be returned below in spite of the
        // manifest just read.
        last_error.reset();
        manifest = std::move(*read);
        break;
    }
    if (last_error) {
        return failure(std::move(*last_error));
    }
    if (!manifest) {
        if (answered_none) {
            return CheckOutcome{};
        }
        return failure(Error("Could not fetch a valid release JSON from the remote"));
    }
    // 4. Decide what to offer.
    auto offer = decide_offer(std::move(*manifest), settings, kind);
    if (!offer) {
        return failure(std::move(offer.error()));
    }
    // decide_offer works from the manifest and settings alone, so the path to replace is filled in
    // here.
    if (offer->offer) {
        offer->offer->bundle_path = m_bundle_path;
    }
    return offer;
}

std::expected<std::vector<std::uint8_t>, Error> Updater::fetch(const std::string& url,
                                                               std::uint64_t limit,
                                                               DownloadKind kind) const {
    HttpSettings settings = m_settings.http;
    // The smaller of the caller's limit and the configured one applies.
    settings.max_body_bytes = std::min(settings.max_body_bytes, limit);
    const HttpClient client(settings);
    const HeaderList headers = with_accept(m_settings.headers, "application/octet-stream");
    using Body = std::vector<std::uint8_t>;
    // One whole try, run by with_retries as often as the policy allows. It makes its own body, so
    // bytes from a failed try are discarded. The references it captures are good because it runs
    // only within this call.
    std::function<std::expected<Body, TryFailure>()> attempt =
        [&]() -> std::expected<Body, TryFailure> {
        Body body;
        std::optional<TryFailure> refused;
        auto head = client.get(
            url, headers,
            [&](const HttpResponseHead& response) {
                // Only 200 is accepted; any other status, 2xx included, is kept in `refused`.
                // Declining the body does not make get fail, so `refused` has to be looked at
                // separately once `head` is known to be good.
                if (response.status == 200) {
                    return true;
                }
                refused = is_transient_status(response.status)
                              ? transient_answer(download_refused(response.status), response)
                              : TryFailure{download_refused(response.status)};
                return false;
            },
            [&](std::span<const std::uint8_t> chunk) {
                body.insert(body.end(), chunk.begin(), chunk.end());
            });
        if (!head) {
            // Copied out first, because the next line moves the error away.
            const FailureKind failure = head.error().kind;
            return std::unexpected(TryFailure{std::move(head.error()), failure, std::nullopt});
        }
        if (refused) {
            return std::unexpected(std::move(*refused));
        }
        if (auto checked = check_download(kind, body, head->header("Content-Type").value_or(""));
            !checked) {
            return std::unexpected(TryFailure{std::move(checked.error())});
        }
        return body;
    };
    return with_retries(m_settings.retry, settings.stop, attempt);
}

// Checks the signature while the file is being written: the hooks pass the stored bytes to the
// verification and the head together, so the file is read again only when the whole package is
// needed. The verdict holds only if the hooks see every byte in order.
std::expected<StoredFile, Error> Updater::download(
    const UpdateInfo& update, int folder, const std::string& name, const Progress& progress,
    const std::function<bool(std::optional<std::uint64_t>)>& start) const {
    // The key identifier is checked before a byte is downloaded.
    auto verification = PackageVerification::begin(signed_package(update));
    if (!verification) {
        return std::unexpected(verification.error());
    }
    DownloadHead head;
    const FileHooks hooks{
        .restart =
            [&] {
                // A verification cannot give back bytes it has taken in, so a download that starts
                // over needs a new one, together with an empty head.
                verification = PackageVerification::begin(signed_package(update));
                head.restart();
            },
        .bytes =
            [&](std::span<const std::uint8_t> bytes) {
                verification->add(bytes);
                head.add(bytes);
            },
        .progress = progress,
        .start = start,
    };
    const HttpClient client(m_settings.http);
    auto stored = download_to_file(client, update.download_url,
                                   with_accept(update.headers, "application/octet-stream"), folder,
                                   name, m_settings.http.max_body_bytes, hooks, m_settings.retry);
    // Unlike the failed checks below, a failed transfer does not call remove_download.
    if (!stored) {
        return stored;
    }
    // From here each check runs only if the one before it passed, and their failures meet at the
    // single removal below. The size is compared only when the manifest gave one.
    auto checked =
        check_download(DownloadKind::Package, head.bytes(), stored->size, stored->content_type);
    if (checked && update.package_size) {
        checked = check_download_size(head.bytes(), stored->size, *update.package_size,
                                      stored->content_type);
    }
    if (checked) {
        // O_NOFOLLOW makes the open fail if the name is a symbolic link, and O_CLOEXEC keeps the
        // descriptor from programs started later.
        shell::UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file.valid()) {
            return std::unexpected(Error("The update file " + name + " could not be read",
                                         std::generic_category().message(errno)));
        }
        checked = finish_with_file(*verification, file.get());
    }
    if (!checked) {
        // Neither continued nor offered again: the next download starts afresh.
        remove_download(folder, name);
        return std::unexpected(checked.error());
    }
    return stored;
}

// The counterpart of fetch for content that goes to a file. It looks at the head, size and content
// type but has no signature to check, so the hooks feed only the head.
std::expected<StoredFile, Error> Updater::fetch_file(const std::string& url, std::uint64_t limit,
                                                     DownloadKind kind, int folder,
                                                     const std::string& name,
                                                     const Progress& progress) const {
    DownloadHead head;
    const FileHooks hooks{
        .restart = [&] { head.restart(); },
        .bytes = [&](std::span<const std::uint8_t> bytes) { head.add(bytes); },
        .progress = progress,
    };
    const HttpClient client(m_settings.http);
    auto stored =
        download_to_file(client, url, with_accept(m_settings.headers, "application/octet-stream"),
                         folder, name, limit, hooks, m_settings.retry);
    if (!stored) {
        return stored;
    }
    if (auto checked = check_download(kind, head.bytes(), stored->size, stored->content_type);
        !checked) {
        remove_download(folder, name);
        return std::unexpected(checked.error());
    }
    return stored;
}

// Gives the verdict on a file already on disk, without a download. Streaming through a fixed 64
// KiB buffer keeps memory use the same for any size; a verification that needs the whole package
// skips the loop and has the file mapped.
std::expected<void, Error> Updater::verify_file(int file, const UpdateInfo& update) {
    auto verification = PackageVerification::begin(signed_package(update));
    if (!verification) {
        return std::unexpected(verification.error());
    }
    if (!verification->needs_whole_package()) {
        std::vector<std::uint8_t> buffer(64 * 1024);
        for (off_t offset = 0;;) {
            // pread takes its own offset, so reading starts at byte 0 wherever the descriptor
            // stands, and leaves its position unchanged. A file of 100,000 bytes can arrive as
            // 65,536, then 34,464, then 0, which ends the loop. Shorter reads work too, as the
            // offset moves by `count`.
            ssize_t count = ::pread(file, buffer.data(), buffer.size(), offset);
            // A signal interrupted the read before any data came; the offset has not moved, so the
            // same range is asked for again.
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count < 0) {
                return std::unexpected(Error("The update file could not be read",
                                             std::generic_category().message(errno)));
            }
            if (count == 0) {
                break;
            }
            verification->add(std::span(buffer.data(), static_cast<std::size_t>(count)));
            offset += count;
        }
    }
    return finish_with_file(*verification, file);
}

}  // namespace qel::update
