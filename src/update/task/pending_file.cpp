/*
 * Turns a pending update into JSON text and back, so that a later start can find the download
 * again. Writing goes through the private-file helper, which replaces the whole file; reading
 * takes a bounded amount, parses it without exceptions and refuses the file when a required field
 * is absent or of the wrong type. Optional fields travel as null and come back as empty optionals.
 */
#include "update/task/pending_file.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <string>

#include "update/task/private_file.h"

namespace qel::update {

namespace {

// An empty optional becomes null rather than a missing key. Both arms name the JSON type because
// the conditional operator needs one common type.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The string at `key` of `object`, if it is one.
std::optional<std::string> text_at(const nlohmann::json& object, const char* key) {
    // The test for the key comes before the indexing, because operator[] on a const JSON object
    // must not be given a missing key. A null is not a string, so it comes back as nullopt.
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) {
        return std::nullopt;
    }
    return object[key].get<std::string>();
}

}  // namespace

std::string pending_update_json(const PendingRecord& pending) {
    const UpdateInfo& update = pending.update;
    nlohmann::ordered_json index = nullptr;
    // An index counts only with both its URL and its signature; with one of them alone, null is
    // written.
    if (update.index_url && update.index_signature) {
        index = {{"url", *update.index_url}, {"signature", *update.index_signature}};
    }
    nlohmann::ordered_json json = {
        {"version", update.version},
        {"pub_date", or_null(update.pub_date)},
        {"notes", or_null(update.notes)},
        {"file", pending.file.native()},
        {"download",
         {{"url", update.download_url},
          {"signature", update.signature},
          {"size", or_null(update.package_size)},
          {"index", index},
          {"small", pending.small}}},
    };
    // Notes are the service's text: bytes that are not UTF-8 are replaced rather than refused.
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::expected<void, Error> write_pending_update_file(const std::filesystem::path& file,
                                                     const PendingRecord& pending) {
    return write_private_file(file, pending_update_json(pending), ExistingFile::Replace);
}

std::expected<PendingRecord, Error> read_pending_update_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::unexpected(Error("no pending update is described"));
    }
    // The file is a few kilobytes; a larger one is not ours.
    std::string text(64 * 1024 + 1, '\0');
    // One byte more than the limit is asked for: a file of 65536 bytes passes, while a larger one
    // yields 65537 and is refused below. A shorter file ends the read early, and gcount tells how
    // much came.
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    // With exceptions off, malformed text gives a discarded value, which the check below turns
    // into an error.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    const std::string unreadable = file.native() + " cannot be read";
    if (text.size() > 64 * 1024 || json.is_discarded() || !json.is_object() ||
        !json.contains("download")) {
        return std::unexpected(Error(unreadable));
    }
    const nlohmann::json& download = json["download"];
    auto version = text_at(json, "version");
    auto path = text_at(json, "file");
    auto url = text_at(download, "url");
    auto signature = text_at(download, "signature");
    if (!version || !path || !url || !signature || !download.contains("small") ||
        !download["small"].is_boolean()) {
        return std::unexpected(Error(unreadable));
    }
    PendingRecord record;
    record.update.version = *version;
    record.update.notes = text_at(json, "notes");
    record.update.pub_date = text_at(json, "pub_date");
    record.update.download_url = *url;
    record.update.signature = *signature;
    // A size that is null, negative or fractional leaves package_size empty; it does not make the
    // record unreadable.
    if (download.contains("size") && download["size"].is_number_unsigned()) {
        record.update.package_size = download["size"].get<std::uint64_t>();
    }
    if (download.contains("index") && download["index"].is_object()) {
        record.update.index_url = text_at(download["index"], "url");
        record.update.index_signature = text_at(download["index"], "signature");
    }
    record.file = *path;
    record.small = download["small"].get<bool>();
    return record;
}

void remove_pending_update_file(const std::filesystem::path& file) {
    ::unlink(file.c_str());
}

}  // namespace qel::update
