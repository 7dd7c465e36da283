/*
 * Checks a release as a client would meet it, printing the client's own log lines and, beside
 * them, advice for whoever publishes the release. verify_release gets an offer and its package
 * either from a manifest and package on disk or by running the client's cycle against the service,
 * and in both cases a halted rollout ends the run before the package is obtained. The package then
 * goes through unpacking, version and identity checks and, when an installed bundle is given, a
 * trial small update; the first failure makes the result 1. Client errors pass through
 * report_failure, which asks explain_failure to turn the message and the manifest into advice.
 */
#include "release/release_verify.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "release/bundle_contents.h"
#include "shell/os/posix_fd.h"
#include "swap/bundle_swap.h"
#include "swap/bundle_unpack.h"
#include "update/signature/minisign.h"

namespace qel::release {
namespace {

// Marks this tool's own lines, so that they stand apart from the "[qel] ..." lines that repeat
// what a client logs.
constexpr std::string_view PREFIX = "qel-ai-release: ";

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The platform entry a client would take from `manifest`, as the maker would name it in the
// file ("platforms["linux-x86_64"]"), and its JSON; the top level for the one-platform form.
std::pair<std::string, const nlohmann::json*> chosen_entry(const nlohmann::json& manifest) {
    // A `platforms` that is missing or not an object falls through to the one-platform form.
    // `find` on a manifest that is not an object gives end(), so an array or a number also ends up
    // there.
    if (auto platforms = manifest.find("platforms");
        platforms != manifest.end() && platforms->is_object()) {
        // The order of client_platform_keys() decides: when the manifest has entries for two of
        // the keys, the earlier key wins. The returned pointer points into `manifest`, which must
        // outlive it.
        for (const auto& key : client_platform_keys()) {
            if (auto entry = platforms->find(key); entry != platforms->end()) {
                return {"platforms[\"" + key + "\"]", &*entry};
            }
        }
        // The platforms are there but none is for this client. The null entry says so, and callers
        // must test it before reading fields; the name still gives messages a place to point at.
        return {"platforms", nullptr};
    }
    return {"the manifest", &manifest};
}

std::string field_name(const std::string& entry, std::string_view field) {
    // The literal must stay equal to the name chosen_entry gives the top level. There the field
    // stands alone, as `url`; under an entry it becomes platforms["linux-x86_64"].`url`.
    return entry == "the manifest" ? "`" + std::string(field) + "`"
                                   : entry + ".`" + std::string(field) + "`";
}

std::string platform_keys_text() {
    std::string text;
    for (const auto& key : client_platform_keys()) {
        // The opening quote carries the separator, so keys a and b become "a" or "b" with nothing
        // to trim at the end.
        text += (text.empty() ? "\"" : " or \"") + key + "\"";
    }
    return text;
}

std::string listed_platforms(const nlohmann::json& manifest) {
    std::string text;
    if (auto platforms = manifest.find("platforms");
        platforms != manifest.end() && platforms->is_object()) {
        for (const auto& item : platforms->items()) {
            text += (text.empty() ? "\"" : ", \"") + item.key() + "\"";
        }
    }
    // One wording covers a missing `platforms`, one that is not an object and an empty one, so the
    // sentence built around it still reads well.
    return text.empty() ? "no entry" : text;
}

// None stands both for a file that cannot be opened and for one that is not JSON; callers that
// need the reason must get it from another reader.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // The last argument turns exceptions off: malformed text gives a discarded value, tested next,
    // instead of a throw.
    auto json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded()) {
        return std::nullopt;
    }
    return json;
}

// What the client's install does first: unpack the package with its own unpacker, into a
// scratch folder that goes afterwards. A refusal is shown as the client logs it.
bool check_package_unpacks(std::span<const std::uint8_t> package, std::ostream& out) {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) {
        out << PREFIX << "no folder for temporary files: " << error.message() << "\n";
        return false;
    }
    // O_PATH opens the folder only as a place to work from, without read access to its listing,
    // and O_DIRECTORY refuses anything else at that path. Being declared before `scratch`, the
    // descriptor is closed after the scratch folder is destroyed.
    const shell::UniqueFd base_folder(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!base_folder.valid()) {
        out << PREFIX << "cannot open " << base.string() << ": " << std::strerror(errno) << "\n";
        return false;
    }
    auto scratch = update::TempFolder::create(base_folder.get(), base, "qel-ai-release-verify-");
    if (!scratch) {
        out << PREFIX << "cannot make a folder in " << base.string() << ": "
            << scratch.error().message << "\n";
        return false;
    }
    // Two lines on a refusal: first the one a client would log, then what the publisher can do
    // about it.
    if (auto unpacked = update::unpack_bundle(package, scratch->path()); !unpacked) {
        out << "[qel] update install: " << unpacked.error().message << "\n";
        out << PREFIX << "clients cannot unpack the package: make it with qel-ai-release package\n";
        return false;
    }
    return true;
}

// The release's last check: what a client that installs the package runs afterwards.
bool check_package_versions(std::span<const std::uint8_t> package, const std::string& version,
                            std::ostream& out) {
    auto announced = semver::Version::parse(version);
    auto contents = read_package_contents(package);
    if (!contents) {
        out << PREFIX << contents.error().message << "\n";
        return false;
    }
    if (auto checked = check_bundle(*contents, *announced); !checked) {
        out << PREFIX << "the package: " << checked.error().message << "\n";
        return false;
    }
    out << PREFIX << "the package's shell and swap helper are version " << version << "\n";
    return true;
}

// That the package keeps its users: it asks the endpoint it is served at and it is the installed
// build's application. A signing key that its shell does not trust is warned about.
bool check_package_identity(std::span<const std::uint8_t> package, const Offer& offer,
                            const VerifyRequest& request, std::ostream& out) {
    // Both are read before either is tested, so one branch reports for both; when both fail, the
    // package's error is the one shown.
    auto contents = read_package_contents(package);
    auto key_id = update::signature_key_id(offer.signature);
    if (!contents || !key_id) {
        out << PREFIX << (!contents ? contents.error() : key_id.error()).message << "\n";
        return false;
    }
    // Stays empty when the request names no current build, and check_identity is then called with
    // no installed shell to compare.
    std::vector<std::uint8_t> installed;
    if (request.current_build) {
        auto current = read_bundle_folder(*request.current_build);
        if (!current) {
            out << PREFIX << "the installed build: " << current.error().message << "\n";
            return false;
        }
        installed = std::move(current->shell);
    }
    // The users of this release can take it; only the next release signed the same way would
    // strand them, so this is a warning, not a failure (`sign` refuses it outright).
    if (auto trusted = check_trusted_key(contents->shell, *key_id); !trusted) {
        out << PREFIX << "warning: " << trusted.error().message << "\n";
    }
    if (auto kept = check_identity(contents->shell, request.client.endpoint, installed); !kept) {
        out << PREFIX << kept.error().message << "\n";
        return false;
    }
    return true;
}

void report_failure(std::string_view client_line, const Error& error,
                    const std::optional<nlohmann::json>& manifest, std::ostream& out) {
    out << client_line << error.message << "\n";
    // The client logs a detail (the service's status and the address asked) as a line of its own.
    if (!error.detail.empty()) {
        out << client_line << error.detail << "\n";
    }
    // Only the message is matched, never the detail. Without a known explanation the client's
    // lines stand alone.
    if (auto why = explain_failure(error.message, manifest)) {
        out << PREFIX << *why << "\n";
    }
}

// The small update from the installed bundle, as a client takes it, set against the package.
bool check_small_update(const Offer& offer, std::uint64_t package_bytes,
                        const VerifyRequest& request, std::ostream& out) {
    // `request.installed` must be set: it is dereferenced below without a test, and verify_release
    // calls this only when it is.
    const std::string prefix = "[qel] update " + offer.version + ": ";
    const bool offline = request.manifest_file.has_value();
    std::optional<std::filesystem::path> store = request.store;
    if (offline && !store) {
        // Without a service the parts must come from disk, so the store defaults to the folder
        // beside the package: out/app.pkg gives out/store. A store named in the request is used as
        // it is, and online no default is made up.
        store = request.package_file->parent_path() / "store";
    }
    auto small = run_small_update(offer, request.client, *request.installed, store,
                                  [&](std::string_view line) { out << line << "\n"; });
    if (!small) {
        out << prefix << "the small update failed, downloading the whole package instead: "
            << small.error().message << "\n";
        // The advice depends on how far the manifest got: with an index URL the parts are probably
        // not laid out as served, without one the manifest never offered a small update.
        out << PREFIX << "clients of " << request.installed->string()
            << " would download the whole package: "
            << (offer.index_url ? "publish the store's index/, files/ and patches/ side by side "
                                  "as upload-folder lays them out"
                                : "give manifest --index-url and --index-signature")
            << "\n";
        // A client would fall back to the whole package and still update, but here it counts as a
        // failure, because the small update was asked to be checked.
        return false;
    }
    out << prefix << "small update of " << small->downloaded_bytes << " bytes; of its files "
        << small->copied_files << " kept, " << small->patched_files << " patched, "
        << small->fetched_files << " downloaded\n";
    // An empty package gives 0 instead of a division by zero. Otherwise 5000000 bytes downloaded
    // for a package of 40000000 give 12.5.
    const double share = package_bytes == 0 ? 0.0
                                            : 100.0 * static_cast<double>(small->downloaded_bytes) /
                                                  static_cast<double>(package_bytes);
    // Formatted in a buffer because stream manipulators would leave their precision set on the
    // caller's `out`.
    char percent[32];
    std::snprintf(percent, sizeof percent, "%.1f", share);
    out << PREFIX << "the small update from " << request.installed->string() << " downloads "
        << small->downloaded_bytes << " bytes (index " << small->index_bytes << ", patches "
        << small->patch_bytes << ", objects " << small->object_bytes << "), " << percent
        << " % of the package's " << package_bytes << " bytes; it keeps " << small->copied_files
        << " files, patches " << small->patched_files << " and downloads " << small->fetched_files
        << "; the bundle it assembles matches the index in all " << small->entries << " entries\n";
    return true;
}

// Whom the release reaches now, as clients read its rollout fields. False when it reaches
// nobody for good: halted, or with fields a client cannot read.
bool report_reach(const std::optional<nlohmann::json>& manifest, std::ostream& out) {
    if (!manifest) {
        return true;  // the client's check says what is wrong with the answer
    }
    // Rounded down to whole seconds, so a step never counts early: at 12:00:00.9 a step set for
    // 12:00:01 has not begun.
    auto reach = rollout_reach(
        *manifest, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    if (!reach) {
        out << PREFIX << "clients take no release whose rollout fields they cannot read: "
            << reach.error().message << "\n";
        return false;
    }
    if (reach->halted) {
        out << PREFIX
            << "the release is halted: it reaches no installation now (qel-ai-release manifest "
               "<manifest.json> --resume lifts the halt)\n";
        return false;
    }
    if (!reach->scheduled) {
        out << PREFIX << "the release reaches all installations now (no rollout schedule)\n";
        return true;
    }
    // %g drops trailing zeros, so 10 prints as "10" and 0.5 as "0.5". A scheduled release passes
    // whatever its percentage, even 0, since later steps can widen it.
    char percent[32];
    std::snprintf(percent, sizeof percent, "%g", reach->percent);
    out << PREFIX << "the release reaches " << percent << "% of installations now";
    if (reach->next_percent) {
        // The buffer is free again here, as the first number has already gone to `out`.
        std::snprintf(percent, sizeof percent, "%g", *reach->next_percent);
        out << ", " << percent << "% from " << reach->next_at;
    }
    out << " (a check the user asks for takes it at once)\n";
    return true;
}

}  // namespace

// Works by matching the wording of client and library errors, and the first match wins. When one
// of those messages is reworded, its branch here must follow, or the advice silently disappears.
std::optional<std::string> explain_failure(std::string_view message,
                                           const std::optional<nlohmann::json>& manifest) {
    // These defaults serve when no manifest could be had: the advice then speaks of "the platform
    // entry" and "<version>" in place of real names.
    std::string entry = "the platform entry";
    const nlohmann::json* chosen = nullptr;
    if (manifest) {
        std::tie(entry, chosen) = chosen_entry(*manifest);
    }
    const std::string signature = field_name(entry, "signature");
    std::string version = "<version>";
    if (manifest && manifest->contains("version") && (*manifest)["version"].is_string()) {
        version = (*manifest)["version"].get<std::string>();
    }

    if (contains(message, "None of the fallback platforms")) {
        std::string listed = manifest ? listed_platforms(*manifest) : "no entry for this build";
        // Suggests the last of the client's keys, so client_platform_keys() must not be empty.
        std::string text = "`platforms` lists " + listed + ", but a client looks up " +
                           platform_keys_text() + ": name the entry \"" +
                           client_platform_keys().back() + "\"";
        // The quotes are part of the search, so only the whole key matches and not a longer one
        // such as "linux-x64-app".
        if (contains(listed, "\"linux-x64\"")) {
            text += " (\"linux-x64\" is the build's platform name, not an update platform key)";
        }
        return text;
    }
    if (message.starts_with("Invalid base64") ||
        contains(message, "is not valid base64 of a minisign signature file") ||
        message == "Invalid encoding in minisign data" ||
        contains(message, "signature algorithm is not supported")) {
        // Tells apart the likely slip of pasting the .minisig file undecoded, which begins with
        // "untrusted comment:", from a value that is something else altogether.
        const bool raw =
            chosen && chosen->contains("signature") && (*chosen)["signature"].is_string() &&
            (*chosen)["signature"].get<std::string>().starts_with("untrusted comment:");
        return signature + (raw ? " holds the .minisig file's text" : " is not a .minisig file") +
               ": put its base64 (base64 -w0 file.minisig), as qel-ai-release manifest does";
    }
    if (contains(message, "does not specify the version it was signed for")) {
        return "the package was signed without a version: sign it again with qel-ai-release sign "
               "(minisign -t \"version:" +
               version + "\") and put the new .minisig's base64 in " + signature;
    }
    if (contains(message, "The update was signed for version")) {
        return signature + " signs another release than `version` " + version +
               " announces: sign this release's package, or correct `version`";
    }
    if (contains(message, "different key than the one provided")) {
        return signature +
               " was made with another secret key than the public key the client "
               "has (QEL_UPDATE_PUBKEY): sign with the matching key";
    }
    if (contains(message, "bytes that the manifest states")) {
        return "the package at " + field_name(entry, "url") + " is not the size that " +
               field_name(entry, "size") +
               " states: upload the package the manifest was written for, or write the manifest "
               "again with qel-ai-release manifest --package";
    }
    // Compared whole, unlike most branches, so a longer message that merely includes these words
    // is not blamed on a mismatched package.
    if (message == "The signature verification failed") {
        return "the package at " + field_name(entry, "url") + " is not the one " + signature +
               " signs: upload the signed package, or sign the uploaded one and update " +
               signature;
    }
    if (message.starts_with("Download request failed with status")) {
        return field_name(entry, "url") +
               " does not serve the package: upload it there, or "
               "correct the URL";
    }
    if (contains(message, "The update package URL")) {
        return field_name(entry, "url") + " must be an https URL";
    }
    if (contains(message, "Could not fetch a valid release JSON")) {
        return "the endpoint must answer 200 with the manifest, or 204 when there is no update";
    }
    if (message.starts_with("error decoding response body")) {
        return "the endpoint's answer is not JSON: serve the manifest file that qel-ai-release "
               "manifest writes";
    }
    // These words are broad, so the test comes last and leaves messages with a more exact
    // explanation to the branches above.
    if (contains(message, "certificate") || contains(message, "SSL")) {
        return "the service's certificate is not trusted: use a publicly trusted one, or give "
               "its CA with QEL_UPDATE_CA_FILE (and --ca-file here)";
    }
    return std::nullopt;
}

int verify_release(const VerifyRequest& request, std::ostream& out) {
    const bool offline = request.manifest_file.has_value();
    std::optional<Offer> offer;
    std::vector<std::uint8_t> package;
    if (offline) {
        auto text = read_file_bytes(*request.manifest_file);
        if (!text) {
            out << PREFIX << text.error().message << "\n";
            return 1;
        }
        const std::string manifest_text(text->begin(), text->end());
        // A file that is not JSON gives no manifest here and passes; read_offer below then reports
        // it in the client's words.
        if (!report_reach(read_json_file(*request.manifest_file), out)) {
            return 1;
        }
        auto read = read_offer(manifest_text, request.client.current_version);
        if (!read) {
            report_failure("[qel] update check: ", read.error(),
                           read_json_file(*request.manifest_file), out);
            return 1;
        }
        // A successful read may still hold no offer. The package is then not read at all, and the
        // common test below ends the run.
        offer = std::move(*read);
        if (offer) {
            // `package_file` must be set whenever `manifest_file` is.
            auto bytes = read_file_bytes(*request.package_file);
            if (!bytes) {
                out << PREFIX << bytes.error().message << "\n";
                return 1;
            }
            package = std::move(*bytes);
            if (auto verified = verify_offer(package, *offer, request.client.pubkey); !verified) {
                report_failure("[qel] update check: ", verified.error(), offer->manifest, out);
                return 1;
            }
            const std::string name = request.package_file->filename().string();
            // The slash makes the whole last part of the URL match: "/my-app.pkg" does not pass
            // for "app.pkg". A difference is only noted, since a package may be served under
            // another name.
            if (!offer->url.ends_with("/" + name)) {
                out << PREFIX << "note: the manifest's package URL " << offer->url
                    << " does not end with this package's name, " << name << "\n";
            }
        }
    } else {
        // The manifest is fetched on its own first, so that a halted release ends the run before
        // the client's cycle starts.
        if (!report_reach(fetch_manifest(request.client), out)) {
            return 1;
        }
        auto cycle = run_client_cycle(request.client);
        if (!cycle) {
            std::optional<nlohmann::json> manifest;
            if (cycle.error().offer) {
                manifest = cycle.error().offer->manifest;
            } else {
                // The cycle failed before it had an offer, so the manifest is asked for again just
                // to explain the error; it may be none, which explain_failure accepts.
                manifest = fetch_manifest(request.client);
            }
            report_failure("[qel] update check: ", cycle.error().error, manifest, out);
            return 1;
        }
        offer = std::move(cycle->offer);
        package = std::move(cycle->package);
    }
    // Counts as a failure because nothing was checked. Checking release 1.4.0 with a current
    // version of 1.4.0 ends here, so the request must name an older one.
    if (!offer) {
        out << PREFIX << "no update for " << request.client.current_version.to_string()
            << ": the service answered 204 (no update), or announced a version that is not newer"
            << "\n";
        return 1;
    }
    // The client's line for a verified download; the package is then checked for what the
    // client cannot see before it installs and restarts.
    out << "[qel] update " << offer->version << " downloaded\n";
    // The order matters, as && stops at the first failure: a package that clients cannot unpack is
    // not examined further, and the small update is tried last, only for a package that passed the
    // rest.
    return check_package_unpacks(package, out) &&
                   check_package_versions(package, offer->version, out) &&
                   check_package_identity(package, *offer, request, out) &&
                   (!request.installed || check_small_update(*offer, package.size(), request, out))
               ? 0
               : 1;
}

}  // namespace qel::release
