// The swap helper's handling of what its caller gives it: the command line, the package on
// standard input as it streams in, and a small update's input.
//
// Input: byte 0 holds the flags below and, in its upper bits, the size of the pieces in which
// the package streams in; the rest is split at NUL bytes into the command word, the bundle path,
// the version, the signature text and the package. With the command word "install-delta" the
// field after the signature is an index text instead, and everything after its NUL the tar
// entries that follow the index in the small update's input (delta_input.h).
// Properties:
// - a request is taken only with "install" or "install-delta", an absolute path, a version and
//   a bounded signature;
// - the package verified piece by piece gets the same verdict, with the same message, as the
//   whole package at once; with SIGN (the package signed here with the fuzzer's key for the
//   version asked for) it passes;
// - a package that passes is unpacked from a file descriptor into the working folder, as the
//   helper does, and nothing appears beside that folder;
// - a small update is taken only with its index verified (with SIGN the index is signed here)
//   and holds only copies of contents or patch bases the index lists, objects of listed
//   contents within max_object_bytes and listed patches within their listed size; written
//   again by delta_helper_input it reads back the same;
// - a small update taken is assembled, as the helper assembles it (assemble_bundle), against a
//   small installed bundle (installed_files() below; fuzz/make_seeds.py makes its seeds' copies
//   and patches against the same files) into an empty folder: its objects and patches decoded,
//   the tree checked against the index. An assembly fails with a reason or gives a tree that
//   holds the index's contents; the installed bundle stays as it was and nothing appears beside
//   the new folder.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "fuzz_support.h"
#include "semver/version.h"
#include "shell/os/posix_fd.h"
#include "swap/bundle_assemble.h"
#include "swap/bundle_unpack.h"
#include "swap/delta_input.h"
#include "swap/helper_install.h"
#include "update/signature/minisign.h"

namespace {

using namespace qel::fuzz;
namespace fs = std::filesystem;

enum Flags : std::uint8_t { SIGN = 1, PREHASH = 2 };

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

std::string verdict(const std::expected<void, qel::Error>& result) {
    return result ? std::string("passed") : "refused: " + result.error().message;
}

// The verdict of the streaming verification, fed in pieces of `piece` bytes.
std::string streamed_verdict(const qel::update::SignedPackage& update, std::size_t piece) {
    auto verification = qel::update::PackageVerification::begin(update);
    if (!verification) {
        return verdict(std::unexpected(verification.error()));
    }
    if (verification->needs_whole_package()) {
        return verdict(verification->finish(update.package));
    }
    for (std::size_t at = 0; at < update.package.size(); at += piece) {
        verification->add(update.package.subspan(at, std::min(piece, update.package.size() - at)));
    }
    return verdict(verification->finish());
}

// A fresh folder below $TMPDIR (or /tmp) named after `name`.
fs::path temporary_folder(const char* name) {
    const char* base = std::getenv("TMPDIR");
    std::string folder = (fs::path(base != nullptr && *base != '\0' ? base : "/tmp") /
                          (std::string(name) + "-XXXXXX"))
                             .native();
    if (::mkdtemp(folder.data()) == nullptr) {
        fail("mkdtemp");
    }
    return folder;
}

// A descriptor of a file in memory holding `bytes`, at its start.
qel::shell::UniqueFd memory_file(std::span<const std::uint8_t> bytes) {
    qel::shell::UniqueFd file(::memfd_create("input", MFD_CLOEXEC));
    if (!file.valid() ||
        !qel::shell::write_all(
            file.get(),
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) ||
        ::lseek(file.get(), 0, SEEK_SET) != 0) {
        fail("memfd");
    }
    return file;
}

// Unpacks `package` from a file descriptor into a fresh folder made the working folder, and
// checks that the folder that holds it gained nothing.
void unpack_from_descriptor(std::span<const std::uint8_t> package) {
    const fs::path holder = temporary_folder("qel-helper-fuzz");
    const fs::path fresh = holder / "fresh";
    fs::create_directory(fresh);
    const qel::shell::UniqueFd file = memory_file(package);
    const qel::shell::UniqueFd previous(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (::chdir(fresh.c_str()) != 0) {
        fail("chdir");
    }
    (void)qel::update::unpack_bundle_here(file.get());
    if (::fchdir(previous.get()) != 0) {
        fail("fchdir");
    }
    std::error_code error;
    std::size_t beside = 0;
    for (const auto& entry : fs::directory_iterator(holder, error)) {
        (void)entry;
        ++beside;
    }
    if (beside != 1) {
        fail("the unpack wrote beside its folder");
    }
    fs::remove_all(holder, error);
}

// Removes `path` and everything below it, folders that an index made unwritable or unsearchable
// included.
void remove_tree(const fs::path& path) {
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(path, error))) {
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
        std::vector<fs::path> inside;
        for (const auto& entry : fs::directory_iterator(path, error)) {
            inside.push_back(entry.path());
        }
        for (const fs::path& entry : inside) {
            remove_tree(entry);
        }
    }
    fs::remove(path, error);
}

// The installed bundle that small updates are assembled against, by path inside it. The seeds'
// copies and patches (fuzz/make_seeds.py, helper_seeds) name these contents: keep them in step.
const std::map<std::string, std::string>& installed_files() {
    static const std::map<std::string, std::string> files = [] {
        std::string lines;
        for (int i = 0; i < 100; ++i) {
            lines += "# line " + std::to_string(i * 7919 % 10007) + "\n";
        }
        return std::map<std::string, std::string>{
            {"qel-ai-desktop", "#!/bin/sh\nold\n"},
            {"resources/app/backend.mjs", "export {};\n"},
            {"resources/app/version.txt", "1.5.12\n" + lines},
        };
    }();
    return files;
}

// What lies below `folder`: each entry's relative path, with a file's content.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        std::string content;
        if (it->is_regular_file(error) && !it->is_symlink(error)) {
            const qel::shell::UniqueFd file(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC));
            char block[4096];
            for (ssize_t got = 0;
                 file.valid() && (got = ::read(file.get(), block, sizeof block)) > 0;) {
                content.append(block, static_cast<std::size_t>(got));
            }
        }
        found.emplace(it->path().lexically_relative(folder).native(), std::move(content));
    }
    return found;
}

// A folder made once that holds the installed bundle ("installed") and, while an input is
// assembled, the new tree ("new"); removed when the fuzzer ends.
class AssemblyRoom {
public:
    static AssemblyRoom& get() {
        static AssemblyRoom room;
        return room;
    }
    AssemblyRoom(const AssemblyRoom&) = delete;
    AssemblyRoom& operator=(const AssemblyRoom&) = delete;
    ~AssemblyRoom() { remove_tree(m_holder); }

    const fs::path& holder() const { return m_holder; }
    fs::path installed() const { return m_holder / "installed"; }
    fs::path fresh() const { return m_holder / "new"; }
    int installed_folder() const { return m_installed_folder.get(); }
    const std::map<std::string, std::string>& installed_snapshot() const { return m_snapshot; }

private:
    AssemblyRoom() : m_holder(temporary_folder("qel-helper-fuzz-assembly")) {
        for (const auto& [path, content] : installed_files()) {
            const fs::path file = installed() / path;
            fs::create_directories(file.parent_path());
            const qel::shell::UniqueFd out(
                ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            if (!out.valid() || !qel::shell::write_all(out.get(), content)) {
                fail("cannot write the installed bundle");
            }
        }
        fs::permissions(installed() / "qel-ai-desktop", fs::perms(0755));
        m_installed_folder =
            qel::shell::UniqueFd(::open(installed().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!m_installed_folder.valid()) {
            fail("cannot open the installed bundle");
        }
        m_snapshot = snapshot(installed());
    }

    fs::path m_holder;
    qel::shell::UniqueFd m_installed_folder;
    std::map<std::string, std::string> m_snapshot;
};

// The most that the files of an index assembled here may list together: a few bytes of a zstd
// frame can stand for megabytes, which would only slow the fuzzer down here (the decoders'
// bounds are the delta fuzzer's to check).
constexpr std::uint64_t MAX_ASSEMBLED_BYTES = std::uint64_t{1} << 20;

// Assembles `delta` as the helper does, against the installed bundle, into an empty folder.
void assemble(const qel::update::DeltaDownload& delta) {
    std::uint64_t listed = 0;
    for (const qel::update::IndexEntry& entry : delta.index.entries) {
        if (entry.kind == qel::update::IndexEntry::Kind::File) {
            listed += std::min(entry.size, MAX_ASSEMBLED_BYTES + 1);
        }
    }
    if (listed > MAX_ASSEMBLED_BYTES) {
        return;
    }
    AssemblyRoom& room = AssemblyRoom::get();
    if (::mkdir(room.fresh().c_str(), 0700) != 0) {
        fail("mkdir");
    }
    {
        const qel::shell::UniqueFd fresh(
            ::open(room.fresh().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fresh.valid()) {
            fail("cannot open the new folder");
        }
        const auto assembled =
            qel::update::assemble_bundle(delta, room.installed_folder(), fresh.get());
        if (!assembled && assembled.error().message.empty()) {
            fail("an assembly failed without a reason");
        }
        if (assembled) {
            if (auto checked = qel::update::check_tree(delta.index, fresh.get(),
                                                       qel::update::ContentCheck::Hashes);
                !checked) {
                fail("an assembled tree is not what the index lists: " + checked.error().message);
            }
        }
    }
    std::error_code error;
    std::size_t beside = 0;
    for (const auto& entry : fs::directory_iterator(room.holder(), error)) {
        if (entry.path() != room.installed() && entry.path() != room.fresh()) {
            ++beside;
        }
    }
    if (beside != 0) {
        fail("the assembly wrote beside its folder");
    }
    if (snapshot(room.installed()) != room.installed_snapshot()) {
        fail("the assembly changed the installed bundle");
    }
    remove_tree(room.fresh());
}

// A ustar header and data for the plain file "index.json" holding `text`.
std::string index_entry(std::string_view text) {
    std::string header(512, '\0');
    auto put = [&](std::size_t at, std::string_view value) {
        header.replace(at, value.size(), value);
    };
    char number[16];
    put(0, "index.json");
    put(100, "0000600");
    put(108, "0000000");
    put(116, "0000000");
    std::snprintf(number, sizeof number, "%011llo", static_cast<unsigned long long>(text.size()));
    put(124, number);
    put(136, "00000000000");
    put(148, "        ");
    header[156] = '0';
    put(257, std::string_view("ustar\0"
                              "00",
                              8));
    unsigned sum = 0;
    for (const char c : header) {
        sum += static_cast<unsigned char>(c);
    }
    std::snprintf(number, sizeof number, "%06o", sum);
    put(148, std::string_view(number, 7));
    std::string data(text);
    data.resize((text.size() + 511) / 512 * 512, '\0');
    return header + data;
}

// What a piece's file holds.
std::string piece_bytes(const qel::update::DeltaDownload::Piece& piece) {
    std::string bytes(piece.size, '\0');
    const ssize_t got = piece.file ? ::pread(piece.file->get(), bytes.data(), bytes.size(), 0) : -1;
    if (got != static_cast<ssize_t>(bytes.size())) {
        fail("a piece's file does not hold its bytes");
    }
    return bytes;
}

bool same(const qel::update::DeltaDownload& a, const qel::update::DeltaDownload& b) {
    if (a.index_text != b.index_text || a.copies != b.copies ||
        a.pieces.size() != b.pieces.size()) {
        return false;
    }
    for (const auto& [sha256, piece] : a.pieces) {
        const auto other = b.pieces.find(sha256);
        if (other == b.pieces.end() || other->second.patch_from != piece.patch_from ||
            piece_bytes(other->second) != piece_bytes(piece)) {
            return false;
        }
    }
    return true;
}

// The small update's input: the index entry for `index_text`, then `rest` as it is.
void read_delta(std::string_view index_text, std::string_view rest, const std::string& signature,
                const std::string& version) {
    const std::string input = index_entry(index_text) + std::string(rest);
    const qel::shell::UniqueFd file = memory_file(bytes_of(input));
    const auto taken = qel::update::read_delta_helper_input(file.get(), signature,
                                                            fixed_key().pubkey_text, version);
    if (!taken) {
        if (taken.error().message.empty()) {
            fail("a refusal without a reason");
        }
        return;
    }
    if (!qel::update::verify_bundle_index(index_text, signature, fixed_key().pubkey_text,
                                          version) ||
        taken->index_text != index_text) {
        fail("a small update was taken without its index verified");
    }
    std::map<std::string, const qel::update::IndexEntry*> contents;
    std::set<std::string> bases;
    for (const qel::update::IndexEntry& entry : taken->index.entries) {
        if (entry.kind == qel::update::IndexEntry::Kind::File) {
            contents.try_emplace(entry.sha256, &entry);
            for (const qel::update::IndexPatch& patch : entry.patches) {
                bases.insert(patch.from);
            }
        }
    }
    for (const auto& [sha256, path] : taken->copies) {
        if ((!contents.contains(sha256) && !bases.contains(sha256)) || path.empty() ||
            path.find('\0') != std::string::npos) {
            fail("a copy was taken that the index does not account for: " + sha256);
        }
    }
    for (const auto& [sha256, piece] : taken->pieces) {
        const auto listed = contents.find(sha256);
        if (listed == contents.end()) {
            fail("a piece was taken for a content the index does not list: " + sha256);
        }
        const qel::update::IndexEntry& entry = *listed->second;
        std::uint64_t bound = qel::update::max_object_bytes(entry.size, entry.object_size);
        if (piece.patch_from) {
            bound = 0;
            bool found = false;
            for (const qel::update::IndexPatch& patch : entry.patches) {
                if (patch.from == *piece.patch_from) {
                    bound = std::max(bound, patch.size);
                    found = true;
                }
            }
            if (!found) {
                fail("a patch was taken that the index does not list: " + sha256);
            }
        }
        if (piece.size > bound || piece_bytes(piece).size() != piece.size) {
            fail("a piece was taken larger than the index allows: " + sha256);
        }
    }
    const auto written = qel::update::delta_helper_input(*taken);
    if (!written) {
        fail("a small update taken cannot be written again: " + written.error().message);
    }
    const qel::shell::UniqueFd again = memory_file(*written);
    const auto reread = qel::update::read_delta_helper_input(again.get(), signature,
                                                             fixed_key().pubkey_text, version);
    if (!reread || !same(*taken, *reread)) {
        fail("a small update written again reads back otherwise");
    }
    assemble(*taken);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const std::size_t piece = std::size_t{1} + (flags >> 2) * 97;
    const std::vector<std::string_view> fields =
        fields_of(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    // The words as a command line holds them, NUL-terminated.
    std::vector<std::string> words;
    for (std::size_t i = 0; i < std::min<std::size_t>(fields.size(), 4); ++i) {
        words.emplace_back(fields[i]);
    }
    std::vector<const char*> arguments;
    for (const std::string& word : words) {
        arguments.push_back(word.c_str());
    }
    const std::string_view package = field(fields, 4);

    const auto request = qel::update::read_helper_request(arguments);
    if (request) {
        const std::string& version = request->signature.version;
        if ((words[0] != "install" && words[0] != "install-delta") ||
            !request->bundle.is_absolute() ||
            !qel::semver::Version::parse(qel::semver::without_leading_v(version)) ||
            request->signature.signature_text.empty() ||
            request->signature.signature_text.size() > 8192) {
            fail("a request was taken that must be refused: " + words[1]);
        }
    } else if (request.error().message.empty()) {
        fail("a refusal without a reason");
    }

    const std::string version = fields.size() > 2 ? std::string(fields[2]) : std::string();
    if (!words.empty() && words[0] == "install-delta") {
        const std::string_view rest =
            fields.size() > 5
                ? std::string_view(fields[5].data(),
                                   static_cast<std::size_t>(reinterpret_cast<const char*>(data) +
                                                            size - fields[5].data()))
                : std::string_view();
        read_delta(package, rest,
                   (flags & SIGN) != 0 ? base64(signature_file(package, "version:" + version,
                                                               (flags & PREHASH) != 0))
                                       : std::string(field(fields, 3)),
                   version);
        return 0;
    }
    const std::string signature =
        (flags & SIGN) != 0
            ? base64(signature_file(package, "version:" + version, (flags & PREHASH) != 0))
            : std::string(field(fields, 3));
    const qel::update::SignedPackage update{.package = bytes_of(package),
                                            .signature_text = signature,
                                            .pubkey = fixed_key().pubkey_text,
                                            .announced_version = version,
                                            .require_signed_version = true};
    const std::string whole = verdict(qel::update::verify_update(update));
    const std::string streamed = streamed_verdict(update, piece);
    if (whole != streamed) {
        fail("streamed: " + streamed + "; whole: " + whole);
    }
    // A comment that is one clean line names the version exactly.
    const bool clean_version = qel::utf8::is_well_formed(version) &&
                               version.find_first_of("\t\n") == std::string::npos &&
                               !version.ends_with('\r');
    if ((flags & SIGN) != 0 && clean_version && whole != "passed") {
        fail("a package signed for its version was " + whole);
    }
    if (whole == "passed") {
        const std::vector<std::uint8_t> compressed =
            package.starts_with("\x1f\x8b")
                ? std::vector<std::uint8_t>(package.begin(), package.end())
                : gzip(bytes_of(package));
        unpack_from_descriptor(compressed);
    }
    return 0;
}
