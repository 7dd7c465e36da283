// qel-ai-release: makes and checks a release of this application for a maker.
//
//   qel-ai-release package <bundle folder> --version <version> [--out-dir <folder>]
//                          [--store <folder>] [--level <1-19>] [--no-strip]
//   qel-ai-release sign <package> --key <secret key file> [--version <version>]
//                       [--index <index file>]
//   qel-ai-release manifest <manifest.json> --version <version> --url <package URL>
//                           --signature <package>.minisig [--package <package>]
//                           [--platform <key>] [--notes <text> |
//                           --notes-file <file>] [--pub-date <RFC 3339>]
//                           [--index-url <index URL> --index-signature <index>.minisig]
//                           [--rollout <percent>@<time>,...] [--halt | --resume]
//   qel-ai-release manifest <manifest.json> (--rollout <percent>@<time>,... | --halt | --resume)
//   qel-ai-release verify --current <version> (--pubkey-file <file> | --pubkey <base64>)
//                         [--ca-file <file>] (--endpoint <URL> | --manifest <file> --package
//                         <file>) [--current-build <bundle folder>]
//                         [--installed <bundle folder> [--store <folder>]]
//
// Each verb's --help says more. Exit status: 0 done, 1 failed (the reason on the last line),
// 2 wrong usage.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "release/bundle_contents.h"
#include "release/client_view.h"
#include "release/content_store.h"
#include "release/package_writer.h"
#include "release/partial_file.h"
#include "release/release_manifest.h"
#include "release/release_signer.h"
#include "release/release_verify.h"
#include "release/stripped_bundle.h"
#include "release/upload_folder.h"
#include "shell/os/posix_fd.h"
#include "update/signature/bundle_index.h"
#include "update/signature/minisign.h"

namespace {

using namespace qel;
using namespace qel::release;

// main prints this on standard output when help is asked for or no verb is given, and on standard
// error after an unknown verb. The text starts right behind the opening parenthesis, so no blank
// line comes first.
constexpr std::string_view USAGE = R"(usage: qel-ai-release <verb> [options]; <verb> --help for more

  package   a staged bundle folder into qel-ai-<version>-linux-x64.tar.gz
  sign      the package with minisign, into <package>.minisig
  manifest  writes or updates the release manifest (the JSON the update service serves)
  verify    what an installed client makes of the release, online or from the files
  upload-folder  the release laid out as the static host serves it, for one copy to the host
)";

// Looked up with at(), which throws for a missing key, so each verb in main's table needs an entry
// here under the same spelling. The same text serves `<verb> --help` on standard output and
// usage() on standard error.
const std::map<std::string_view, std::string_view> HELP = {
    {"package",
     R"(usage: qel-ai-release package <bundle folder> --version <version> [--out-dir <folder>]
         [--store <folder>] [--level <1-19>] [--no-strip]

Writes <folder>/qel-ai-<version>-linux-x64.tar.gz (default folder: the current one; made when
missing) from a bundle staged by scripts/stage-bundle.sh (<build>/bundle/qel-ai), or a link to
one. Every entry begins with "qel-ai/"; the same bundle gives the same bytes: entries sorted,
owner 0, modes kept, every time SOURCE_DATE_EPOCH (or 2020-01-01), gzip without name or time.

Then writes the same bundle into the content store (default <out-dir>/store), from which
clients update by parts; keep that folder from release to release:
  files/<sha256>.zst       each file content the store lacks, zstd-compressed, named by the
                           SHA-256 of its uncompressed bytes
  patches/<from>-<to>.zst  for a file of up to 64 MiB whose path held other content in one of
                           the 3 latest earlier releases in the store: a patch made with
                           zstd --patch-from, kept when smaller than the file's object
  index/<version>.json     every entry of the bundle, with the sizes of its object and patches
Objects and patches already in the store are kept as they are. They are compressed at zstd's
--level, 19 by default (slow once, small for every user); a trial release may take less.
Prints the package's path, then the index's.

The package and the store hold the bundle's executables and shared objects stripped: each ELF
file that carries debug information goes in without it (binutils' objcopy), and the debug
information goes to <out-dir>/debug/.build-id/<xx>/<rest>.debug, named by the file's GNU
build-id as gdb's debug-file-directory looks it up. Keep that folder, from release to
release, to read crash reports; it is for the maker alone (upload-folder leaves it out). The
bundle folder itself is never changed; ELF files without debug information, such as the
official node, go in as they are. An ELF file with debug information but no build-id is
refused, named. --no-strip packages every file as it is.

Refuses a bundle without qel-ai-desktop, node, qel-ai-swap or resources/app/backend.mjs, and one
whose shell or swap helper was compiled with another version than --version: a client that
installed it would be offered the same update forever. Refuses symbolic links in the bundle that
lead out of it (an absolute target, or ".." above the bundle), naming them.
)"},
    {"sign", R"(usage: qel-ai-release sign <package> --key <secret key file> [--version <version>]
         [--index <index file>]

Signs the package and the release's bundle index with minisign (prehashed) and the trusted
comment "version:<version>" that clients require, into <package>.minisig and
<index>.minisig. The version defaults to the one in the package's name. The index defaults to
<package's folder>/store/index/<version>.json, where package writes it by default; without
--index and without that file, the package alone is signed. An index of another version, or
one a client would not read, is refused.

minisign asks for the key's password once; without a terminal it reads the first line of
standard input. A key made with minisign -G -W has no password. The key file is passed to
minisign only, never read, copied or printed here.

Refuses, and removes the signatures again, when the key that signed is not among the keys the
package's shell trusts: its users could never verify another update. Prints the signatures'
paths.
)"},
    {"manifest",
     R"(usage: qel-ai-release manifest <manifest.json> --version <version> --url <package URL>
         --signature <package>.minisig [--package <package>] [--platform <key>]
         [--notes <text> | --notes-file <file>]
         [--pub-date <date>] [--index-url <index URL> --index-signature <index>.minisig]
         [--rollout <percent>@<time>,...] [--halt | --resume]
       qel-ai-release manifest <manifest.json> (--rollout <percent>@<time>,... | --halt | --resume)

Writes the release manifest, or updates it when it exists: `version`, `notes`, `pub_date`
(RFC 3339, default now) and the entry platforms[<key>] = { `url`, `signature` }, where
`signature` is the base64 of the whole .minisig file. Other platforms' entries are kept; notes
are dropped when the version changes and no new ones are given.

With --package, the entry also gets `size`, the package file's size in bytes: a client refuses
a download far smaller or larger than that (an error page, a cut-off file) with a message that
names what the host sent, rather than a signature error.

With --index-url, the entry also gets `index` = { `url`, `signature` }: the https URL at which
the store's index/<version>.json is served, and the base64 of its whole .minisig file. Clients
that update by parts fetch ../files/<sha256>.zst and ../patches/<from>-<to>.zst relative to it,
so the store's three folders must be served side by side; other clients ignore the field.

--rollout gives the release a schedule, `rollout`: each step a percent of installations and the
time from which it holds (RFC 3339, "now", or "+<n>h" / "+<n>d" from now), in increasing
time, e.g. --rollout 1@now,10@+1d,50@+3d,100@+7d. An installation takes the release on its
scheduled checks once its share is reached (its place is random, and another for each
release); a check the user asks for takes it at once. Without --rollout a new release is out to
everyone. --halt sets `halted`: nobody new takes the release, and installations that have
downloaded it and not yet installed it drop it at their next check; --resume lifts the halt.
Without --version, only the existing manifest's rollout fields change.

--platform is "linux-x86_64" (default) or "linux-x86_64-app"; a client looks up
"linux-x86_64-app" first. "linux-x64" is the build's platform name, not a key.
The manifest is checked with the client's own reader before it is written.
)"},
    {"verify",
     R"(usage: qel-ai-release verify --current <version> (--pubkey-file <file> | --pubkey <base64>)
         [--ca-file <file>] (--endpoint <URL> | --manifest <file> --package <file>)
         [--current-build <bundle folder>] [--installed <bundle folder> [--store <folder>]]

Does what an installed client of version --current does: asks the endpoint (with
{{target}}, {{arch}}, {{current_version}} filled in; 204 means no update), reads the manifest,
takes the entry for its platform key, downloads the package and checks its signature and
signed version; then unpacks the package with the client's unpacker (into a temporary folder,
removed afterwards) and reads the version compiled into its shell and swap helper, and the keys
its shell trusts: when the one the release is signed with is not among them, it warns (the
release installs, but the next one signed the same way would strand its users). Online, the
shell must ask --endpoint for its updates, exactly as given. With --current-build (the
bundle users have installed now), the package's shell must be the same application (its
identifier). Offline, the manifest and package files stand in for the service.

It first prints the share of installations the release reaches now by its rollout fields, as
clients read them ("the release reaches 10% of installations now, 50% from <time>"), and fails
for a halted release or fields a client cannot read. The release is then checked as a check the
user asks for makes it, whatever share the schedule reaches.

With --installed (a bundle folder as users have it installed, such as an earlier release
unpacked), also takes the release's small update from that bundle as the client does: the
index named by the manifest's platform entry, read once its signature and version hold; the
patches and objects it lacks, each checked; the new bundle assembled in a temporary folder
(removed afterwards) and checked against the index, every file's SHA-256 read again. Prints
the bytes it downloads (index, patches, objects) against the package's, and the files it
keeps, patches and downloads. Offline, the content store (--store, default the folder "store"
beside --package) stands in for the host.

Prints the line the client would log ("[qel] update 1.6.0 downloaded" or "[qel] update check:
<message>") and, for a failure, a line naming the field at fault and what to do. Exits 0 only
when a client would download the update and end up at its version (and, with --installed,
assemble it by the small update).
--pubkey is the build's QEL_UPDATE_PUBKEY (base64 of the public-key file, or of several
separated by commas, as the build trusts them); --ca-file the build's QEL_UPDATE_CA_FILE, if
any.
)"},
    {"upload-folder",
     R"(usage: qel-ai-release upload-folder <manifest.json> --package <package> --out-dir <folder>
         [--store <folder>]

Lays the release out in <folder> as the static host must serve it, so that publishing is one
copy of that folder (rsync, an object store upload, any static host): the manifest at the path
of the update endpoint that the package's shell asks (api/desktop/update, no extension; the
query is left to the host, which ignores it), and the package at the path of the URL that the
manifest gives for it. When the manifest's entry names an index, the index at the path of its
URL, and beside the index's folder what it lists from the store (default: the folder "store"
beside the package): files/<sha256>.zst and patches/<from>-<to>.zst, linked from the store
where possible. When the endpoint, the package and the index do not share one host, each tree
goes into a folder named after its host. A URL whose host is not a domain name or an IP address
is refused, and nothing is written.

Serve the manifest as application/json with a short cache time (Cache-Control: max-age=300 or
less); the package as application/gzip cached for good (Cache-Control: public,
max-age=31536000, immutable): its name carries its version. The same for files/ and patches/
(named by their content, they never change) and for index/<version>.json (its name carries
its version).
)"},
};

// A verb's command line once split up. The verb itself is not among the positional arguments, and
// the options are keyed by their names without the leading dashes.
struct Arguments {
    std::vector<std::string> positional;
    // An option given twice keeps its last value. A flag is stored with an empty value, so
    // handlers ask whether its key is present and do not look at what it holds.
    std::map<std::string, std::string> options;
    bool help = false;
};

// Options that take no value.
const std::set<std::string> FLAGS = {"halt", "resume", "no-strip"};

// Splits the arguments behind the program's name and the verb, which is why it starts at index 2.
// `known` holds the options of this one verb. On a bad option it prints the reason itself and
// returns nothing, so main only has to exit with 2.
std::optional<Arguments> parse_arguments(int argc, char** argv,
                                         const std::set<std::string>& known) {
    Arguments arguments;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            arguments.help = true;
        } else if (arg.starts_with("--") && FLAGS.contains(arg.substr(2)) &&
                   known.contains(arg.substr(2))) {
            // The flag must also be known to this verb. `package --halt` therefore falls through
            // to the next branch and is reported as an unknown option.
            arguments.options[arg.substr(2)] = "";
        } else if (arg.starts_with("--")) {
            std::string name = arg.substr(2);
            // Two mistakes share this branch: a name the verb does not know, and a known option
            // that stands last with no value behind it. The message tells them apart by asking
            // `known` again.
            if (!known.contains(name) || i + 1 >= argc) {
                std::cerr << "qel-ai-release: "
                          << (known.contains(name) ? "missing value for " : "unknown option ")
                          << arg << "\n";
                return std::nullopt;
            }
            // The next argument is taken as the value whatever it looks like, so release notes may
            // begin with dashes. Moving the index on keeps the value from being read again as an
            // argument of its own.
            arguments.options[name] = argv[++i];
        } else {
            arguments.positional.push_back(arg);
        }
    }
    return arguments;
}

// Reports on standard error and returns the exit status for a failed run, so a handler can end
// with `return failed(...)`. Standard output stays free for the paths that scripts read.
int failed(const std::string& message) {
    std::cerr << "qel-ai-release: " << message << "\n";
    return 1;
}

// Returns the exit status for wrong usage, which differs from that of failed() so that a calling
// script can tell a mistyped command from a release that went wrong.
int usage(std::string_view verb) {
    std::cerr << HELP.at(verb);
    return 2;
}

// Gives nothing both when the option is absent and when its value is no version; only the second
// case prints a reason. Callers treat both as wrong usage, so a malformed version shows its own
// message first and the verb's help below it.
std::optional<semver::Version> version_option(const Arguments& arguments, const char* name) {
    auto it = arguments.options.find(name);
    if (it == arguments.options.end()) {
        return std::nullopt;
    }
    auto version = semver::Version::parse_or_error(it->second);
    if (!version) {
        std::cerr << "qel-ai-release: --" << name << " " << it->second << ": "
                  << version.error().message << "\n";
        return std::nullopt;
    }
    return *version;
}

// Version 1.6.0 gives "qel-ai-1.6.0-linux-x64.tar.gz". run_sign takes the version back out of such
// a name, so its HEAD and TAIL must change together with this pattern.
std::string package_name(const semver::Version& version) {
    return "qel-ai-" + version.to_string() + "-linux-x64.tar.gz";
}

// Checks the options and the bundle first, then makes the output folder, strips, writes the
// package, and last fills the content store. Each step returns at its first failure, and what
// earlier steps wrote is not removed here.
int run_package(const Arguments& arguments) {
    auto version = version_option(arguments, "version");
    if (arguments.positional.size() != 1 || !version) {
        return usage("package");
    }
    int level = DEFAULT_STORE_LEVEL;
    if (arguments.options.contains("level")) {
        const std::string& text = arguments.options.at("level");
        // The order of the tests matters: std::stoi throws on text without digits or on a number
        // too large, and it is reached only for one or two digits. "07" passes as 7, while "0",
        // "20" and "-1" are refused.
        if (text.empty() || text.size() > 2 ||
            text.find_first_not_of("0123456789") != std::string::npos || std::stoi(text) < 1 ||
            std::stoi(text) > 19) {
            std::cerr << "qel-ai-release: --level takes a zstd level from 1 to 19\n";
            return usage("package");
        }
        level = std::stoi(text);
    }
    const std::filesystem::path folder = arguments.positional[0];
    std::int64_t entry_time = DEFAULT_ENTRY_TIME;
    // An unset or empty variable keeps the default time. Both the default and the variable are
    // fixed inputs, unlike the clock, which would make two packages of the same bundle differ.
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != 0) {
        char* end = nullptr;
        entry_time = std::strtoll(epoch, &end, 10);
        // strtoll leaves `end` at the first character it did not read, so "1600000000" ends at the
        // closing zero while "16x" stops at the x and is refused. Times before 1970 are refused as
        // well.
        if (*end != 0 || entry_time < 0) {
            return failed("SOURCE_DATE_EPOCH must be a number of seconds");
        }
    }
    auto contents = read_bundle_folder(folder);
    if (!contents) {
        return failed(contents.error().message);
    }
    // Runs on the folder as it was staged, before anything is created in out_dir, so a bundle that
    // is refused leaves no output behind.
    if (auto checked = check_bundle(*contents, *version); !checked) {
        return failed(folder.string() + ": " + checked.error().message);
    }
    const std::filesystem::path out_dir =
        arguments.options.contains("out-dir") ? arguments.options.at("out-dir") : ".";
    const std::filesystem::path output = out_dir / package_name(*version);
    std::error_code error;
    // create_directories returns false for a folder that already exists, which is no failure; only
    // the error code tells whether something went wrong.
    if (std::filesystem::create_directories(out_dir, error); error) {
        return failed("cannot make the folder " + out_dir.string() + ": " + error.message());
    }
    // What the package holds: the bundle with its executables stripped, unless the maker
    // asked for it as it is.
    std::optional<StrippedBundle> stripped;
    // Stays empty with --no-strip, and the code below uses that to choose the folder to package
    // and to decide whether there are debug files to publish.
    if (!arguments.options.contains("no-strip")) {
        auto made = StrippedBundle::create(folder, out_dir, out_dir / DEBUG_FOLDER);
        if (!made) {
            return failed(made.error().message);
        }
        stripped.emplace(std::move(*made));
    }
    // Both the package and the store are made from this one folder. If the store were filled from
    // the original bundle instead, its objects and index would describe files with other contents
    // than the package's. `stripped` is kept until the end of the function, past both uses.
    const std::filesystem::path packaged = stripped ? stripped->folder() : folder;
    if (auto written = write_package(packaged, output, entry_time); !written) {
        return failed(written.error().message);
    }
    if (stripped) {
        // Comes after the package is written, so a failed write_package returns without publishing
        // any debug files.
        if (auto published = stripped->publish_debug_files(); !published) {
            return failed(published.error().message);
        }
        // These lines go to standard error because standard output carries just two lines, the
        // package's path and the index's, for a script to read in that order.
        for (const StrippedFile& file : stripped->stripped()) {
            std::cerr << "qel-ai-release: " << file.path << " stripped, " << file.size << " to "
                      << file.stripped_size << " bytes; its debug information is in "
                      << file.debug_file.string() << "\n";
        }
    }
    // Printed before the store is written. When write_release_store fails, a caller has this path
    // but exit status 1, so the status must be checked before the path is used.
    std::cout << output.string() << "\n";
    const std::filesystem::path store = arguments.options.contains("store")
                                            ? std::filesystem::path(arguments.options.at("store"))
                                            : out_dir / "store";
    auto report = write_release_store(packaged, *version, store, level);
    if (!report) {
        return failed(report.error().message);
    }
    std::cout << report->index.string() << "\n";
    // Joins the versions with commas, the separator going before each one but the first: 1.4.0 and
    // 1.5.0 give "1.4.0, 1.5.0". It stays empty when the report names no earlier release, and the
    // message below then says so.
    std::string earlier;
    for (const auto& from : report->earlier) {
        earlier += (earlier.empty() ? "" : ", ") + from.to_string();
    }
    std::cerr << "qel-ai-release: " << store.string() << ": " << report->objects_written
              << " new objects for " << report->files << " files, " << report->patches_written
              << " new patches, " << report->bytes_written << " bytes written; the index lists "
              << report->patches_listed << " patches"
              << (earlier.empty() ? std::string(" (no earlier release in the store)")
                                  : " from " + earlier)
              << "\n";
    return 0;
}

// Whether the shell in `package` trusts the key of the signature at `signature`.
std::expected<void, Error> check_signer(const std::filesystem::path& package,
                                        const std::filesystem::path& signature) {
    // Both files are read before either result is tested; when both fail, the package's error is
    // the one returned.
    auto bytes = read_file_bytes(package);
    auto text = read_file_bytes(signature);
    if (!bytes || !text) {
        return std::unexpected(!bytes ? bytes.error() : text.error());
    }
    auto contents = read_package_contents(*bytes);
    if (!contents) {
        return std::unexpected(contents.error());
    }
    // signature_key_id is given the signature as base64 of the whole .minisig file, the same form
    // that a manifest carries, so the file's text is encoded first.
    auto key_id = update::signature_key_id(
        base64_encode(std::string_view(reinterpret_cast<const char*>(text->data()), text->size())));
    if (!key_id) {
        return std::unexpected(key_id.error());
    }
    // Compares the key that really signed with those in the packaged shell. The secret key's file
    // is not needed for this, as the signature itself gives the key's id.
    return check_trusted_key(contents->shell, *key_id);
}

// Whether `index` is a bundle index that a client reads, of `version`: signed for that
// version, any other would be refused by every client.
std::expected<void, Error> check_index(const std::filesystem::path& index,
                                       const semver::Version& version) {
    auto bytes = read_file_bytes(index);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    // Uses the reader from the update code instead of a parser of its own, so that what is
    // accepted here and what a client accepts cannot drift apart. The cast only views the bytes as
    // characters; nothing is copied at this point.
    auto read = update::read_bundle_index(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!read) {
        return std::unexpected(Error(index.string() + ": " + read.error().message));
    }
    if (read->version != version) {
        return std::unexpected(Error(index.string() + " is the index of version " +
                                     read->version.to_string() + ", not of " +
                                     version.to_string()));
    }
    return {};
}

// Settles the version, then the index, and checks the index before sign_files runs, so that an
// unfit index ends the run with nothing signed. The check of the signing key has to come
// afterwards, because it reads the key's id from the finished signature.
int run_sign(const Arguments& arguments) {
    if (arguments.positional.size() != 1 || !arguments.options.contains("key")) {
        return usage("sign");
    }
    const std::filesystem::path package = arguments.positional[0];
    std::optional<semver::Version> version;
    if (arguments.options.contains("version")) {
        version = version_option(arguments, "version");
    } else {
        // "qel-ai-<version>-linux-x64.tar.gz"
        std::string name = package.filename().string();
        constexpr std::string_view HEAD = "qel-ai-", TAIL = "-linux-x64.tar.gz";
        // The length test keeps the subtraction below from wrapping. "qel-ai-linux-x64.tar.gz"
        // begins with HEAD and ends with TAIL, which share a dash, yet at 23 characters it is
        // shorter than their 24 together. For version 1.6.0 the name has 29 characters, and the 5
        // from index 7 are parsed.
        if (name.starts_with(HEAD) && name.ends_with(TAIL) &&
            name.size() > HEAD.size() + TAIL.size()) {
            version = semver::Version::parse(std::string_view(name).substr(
                HEAD.size(), name.size() - HEAD.size() - TAIL.size()));
        }
        if (!version) {
            return failed("the package's name does not give its version: add --version");
        }
    }
    // Reached without a version only when --version was given and could not be parsed;
    // version_option has already printed why. A name that gives no version was dealt with above as
    // a failure, with a hint to add the option.
    if (!version) {
        return usage("sign");
    }
    // The index beside the package's default store, unless another is named.
    std::optional<std::filesystem::path> index;
    // An index named by the user is taken without asking whether it exists, so a mistyped path
    // fails in check_index. Only the default location may be missing, and then the package is
    // signed without an index.
    if (arguments.options.contains("index")) {
        index = arguments.options.at("index");
    } else if (const auto beside =
                   package.parent_path() / "store" / "index" / (version->to_string() + ".json");
               std::filesystem::exists(beside)) {
        index = beside;
    } else {
        // `beside` was declared in the condition above and is still in scope here, so the message
        // can name the path that was tried.
        std::cerr << "qel-ai-release: no index at " << beside.string()
                  << ": the package alone is signed (--index <file> names the release's index)\n";
    }
    if (index) {
        if (auto checked = check_index(*index, *version); !checked) {
            return failed(checked.error().message);
        }
    }
    // The package goes first, because check_signer below is given the first signature as the
    // package's.
    std::vector<std::filesystem::path> files = {package};
    if (index) {
        files.push_back(*index);
    }
    // One call signs package and index together, so the key's password is asked for once and both
    // signatures are by the same key.
    auto signatures = sign_files(files, arguments.options.at("key"), *version);
    if (!signatures) {
        return failed(signatures.error().message);
    }
    // A signature by a key that the package's shell does not trust would strand its users:
    // it is not left where a manifest could be made from it. The index's is by the same key.
    if (auto kept = check_signer(package, signatures->front()); !kept) {
        // The index's signature goes too, since it was made with the same key. Errors of the
        // removal are ignored so that the message returned is the reason for refusing the key.
        for (const auto& signature : *signatures) {
            std::error_code ignored;
            std::filesystem::remove(signature, ignored);
        }
        return failed(kept.error().message);
    }
    // The paths are printed only now that the key has passed, so a script never receives the path
    // of a signature that was removed again.
    for (const auto& signature : *signatures) {
        std::cout << signature.string() << "\n";
    }
    return 0;
}

// Writes the manifest `text` at `path` whole, under a partial name first, and prints the path.
int write_manifest_file(const std::filesystem::path& path, const std::string& text) {
    // A failure before publish() returns without touching `path` here, so an interrupted update
    // does not leave half a manifest where the old one stood.
    auto partial = PartialFile::create(path);
    if (!partial) {
        return failed(partial.error().message);
    }
    if (auto written = shell::write_all(partial->fd(), text); !written) {
        return failed("cannot write " + partial->path().string() + ": " +
                      written.error().message());
    }
    if (auto published = partial->publish(); !published) {
        return failed(published.error().message);
    }
    std::cout << path.string() << "\n";
    return 0;
}

// The manifest with its rollout fields changed, written whole in place.
int amend_manifest(const std::filesystem::path& path, const RolloutChange& change) {
    // Here the manifest has to exist already: a missing file is an error, whereas run_manifest
    // with --version starts a new one.
    auto bytes = read_file_bytes(path);
    if (!bytes) {
        return failed(bytes.error().message);
    }
    auto text = amend_rollout(std::string(bytes->begin(), bytes->end()), change);
    if (!text) {
        return failed(path.string() + ": " + text.error().message);
    }
    return write_manifest_file(path, *text);
}

// Works in two ways. With only rollout options it amends the existing manifest through
// amend_manifest; with --version it collects a whole release in ManifestRelease and merges that
// into the manifest, if there is one. The rollout options are read first because both ways need
// them.
int run_manifest(const Arguments& arguments) {
    RolloutChange change;
    if (arguments.options.contains("halt") && arguments.options.contains("resume")) {
        return usage("manifest");
    }
    // When neither flag is given, change.halt keeps its initial value, and change.any() below
    // tells whether any rollout option was used at all.
    if (arguments.options.contains("halt")) {
        change.halt = RolloutChange::Halt::Halt;
    } else if (arguments.options.contains("resume")) {
        change.halt = RolloutChange::Halt::Resume;
    }
    // The clock is read once and passed in, so that every relative time in the option counts from
    // the same moment: in "1@now,10@+1d" the second step is exactly one day after the first. It is
    // rounded down to whole seconds.
    if (arguments.options.contains("rollout")) {
        auto steps = parse_rollout_option(
            arguments.options.at("rollout"),
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
        if (!steps) {
            return failed(steps.error().message);
        }
        change.schedule = std::move(*steps);
    }
    // Must come before version_option is asked for, since a missing version counts as wrong usage
    // from there on. With no rollout option either, the command falls through and ends in the
    // usage text.
    if (!arguments.options.contains("version") && change.any() &&
        arguments.positional.size() == 1) {
        return amend_manifest(arguments.positional[0], change);
    }
    auto version = version_option(arguments, "version");
    // The inequality in the last test is true when just one of the two index options is given: a
    // URL and its signature belong together. The tests here also make sure that the at() calls for
    // these options further down cannot throw.
    if (arguments.positional.size() != 1 || !version || !arguments.options.contains("url") ||
        !arguments.options.contains("signature") ||
        (arguments.options.contains("notes") && arguments.options.contains("notes-file")) ||
        arguments.options.contains("index-url") != arguments.options.contains("index-signature")) {
        return usage("manifest");
    }
    const std::filesystem::path path = arguments.positional[0];
    auto read_text = [](const std::filesystem::path& file) -> std::expected<std::string, Error> {
        auto bytes = read_file_bytes(file);
        if (!bytes) {
            return std::unexpected(bytes.error());
        }
        return std::string(bytes->begin(), bytes->end());
    };
    // Fields left empty here are filled in below from files, as each of those reads can fail and
    // end the run. The default platform is the last of the client's keys, which the help gives as
    // linux-x86_64.
    ManifestRelease release{
        .version = *version,
        .notes = std::nullopt,
        .pub_date = arguments.options.contains("pub-date") ? arguments.options.at("pub-date")
                                                           : rfc3339_now(),
        .platform_key = arguments.options.contains("platform") ? arguments.options.at("platform")
                                                               : client_platform_keys().back(),
        .url = arguments.options.at("url"),
        .minisig_text = {},
        .package_size = std::nullopt,
        .index = std::nullopt,
        .rollout = change};
    auto minisig = read_text(arguments.options.at("signature"));
    if (!minisig) {
        return failed(minisig.error().message);
    }
    release.minisig_text = std::move(*minisig);
    if (arguments.options.contains("package")) {
        const std::filesystem::path package = arguments.options.at("package");
        std::error_code error;
        // The size is asked for only when the path is a regular file; a folder gives 0 and is
        // refused as not being a package. An empty file ends up in the same branch, and a system
        // error is reported in its own words.
        const std::uintmax_t size = std::filesystem::is_regular_file(package, error)
                                        ? std::filesystem::file_size(package, error)
                                        : 0;
        if (error || size == 0) {
            return failed(package.string() + ": " +
                          (error ? error.message() : std::string("not a package file")));
        }
        release.package_size = size;
    }
    if (arguments.options.contains("index-url")) {
        // The signature option is known to be present here, because an index URL without it was
        // refused above.
        auto index_minisig = read_text(arguments.options.at("index-signature"));
        if (!index_minisig) {
            return failed(index_minisig.error().message);
        }
        release.index = ManifestIndex{.url = arguments.options.at("index-url"),
                                      .minisig_text = std::move(*index_minisig)};
    }
    // Only one of the two options can be present at this point. With neither, release.notes stays
    // empty, which is different from notes given as an empty text.
    if (arguments.options.contains("notes")) {
        release.notes = arguments.options.at("notes");
    } else if (arguments.options.contains("notes-file")) {
        auto notes = read_text(arguments.options.at("notes-file"));
        if (!notes) {
            return failed(notes.error().message);
        }
        release.notes = std::move(*notes);
    }
    // Stays empty when there is no manifest yet, and update_manifest is called with that. A
    // manifest that exists but cannot be read ends the run, so that its other platforms' entries
    // are not lost by writing a new one over it.
    std::optional<std::string> existing;
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
        auto text = read_text(path);
        if (!text) {
            return failed(text.error().message);
        }
        existing = std::move(*text);
    }
    // The new text is built completely before any file is written, so when update_manifest refuses
    // the release, the manifest on disk remains as it was.
    auto text = update_manifest(existing, release);
    if (!text) {
        return failed(path.string() + ": " + text.error().message);
    }
    return write_manifest_file(path, *text);
}

// The public key as the client's setting: base64 of a minisign public-key file (or, with
// --pubkey, of several, as QEL_UPDATE_PUBKEY may list them), checked here so that a later
// decoding failure can only be the manifest's.
std::expected<std::string, Error> public_key(const Arguments& arguments) {
    std::string setting;
    // The file's raw content is encoded, whereas --pubkey is already base64 and is taken as it
    // stands. Encoding that a second time would give a setting that does not decode to a key.
    // run_verify has made sure that exactly one of the two options is present, so at() finds it.
    if (arguments.options.contains("pubkey-file")) {
        auto bytes = read_file_bytes(arguments.options.at("pubkey-file"));
        if (!bytes) {
            return std::unexpected(bytes.error());
        }
        setting = base64_encode(std::string(bytes->begin(), bytes->end()));
    } else {
        setting = arguments.options.at("pubkey");
    }
    if (!update::public_key_ids(setting)) {
        return std::unexpected(
            Error("the public key is not a minisign public-key file (or the base64 of one)"));
    }
    return setting;
}

// Checks the options and leaves the layout to write_upload_folder, then prints the output folder
// exactly as it was given.
int run_upload_folder(const Arguments& arguments) {
    if (arguments.positional.size() != 1 || !arguments.options.contains("package") ||
        !arguments.options.contains("out-dir")) {
        return usage("upload-folder");
    }
    // Left empty without --store, so that write_upload_folder can fall back to the store beside
    // the package, as the help describes.
    std::optional<std::filesystem::path> store;
    if (arguments.options.contains("store")) {
        store = arguments.options.at("store");
    }
    if (auto written = write_upload_folder(arguments.positional[0], arguments.options.at("package"),
                                           arguments.options.at("out-dir"), store);
        !written) {
        return failed(written.error().message);
    }
    std::cout << arguments.options.at("out-dir") << "\n";
    return 0;
}

// Turns the options into one VerifyRequest and hands it on. All combinations of options are
// checked here, and the public key is tested before the request is built, so a bad key is reported
// as such and not as a problem of the release.
int run_verify(const Arguments& arguments) {
    auto current = version_option(arguments, "current");
    const bool online = arguments.options.contains("endpoint");
    // Offline work needs both files, so either one alone does not count as offline.
    const bool offline =
        arguments.options.contains("manifest") && arguments.options.contains("package");
    const bool one_key =
        arguments.options.contains("pubkey") != arguments.options.contains("pubkey-file");
    // `online == offline` holds when the service and the two files are both given, and also when
    // neither is complete; both are refused. one_key is true for exactly one of the two key
    // options, so none or both lead here as well.
    if (!arguments.positional.empty() || !current || online == offline || !one_key) {
        return usage("verify");
    }
    auto pubkey = public_key(arguments);
    if (!pubkey) {
        return failed(pubkey.error().message);
    }
    // Starts with what both ways of checking need. The optional members stay empty unless their
    // option was given, and are set one by one below.
    VerifyRequest request{.client = {.endpoint = online ? arguments.options.at("endpoint") : "",
                                     .pubkey = *pubkey,
                                     .current_version = *current,
                                     .ca_file = arguments.options.contains("ca-file")
                                                    ? arguments.options.at("ca-file")
                                                    : ""},
                          .manifest_file = std::nullopt,
                          .package_file = std::nullopt,
                          .current_build = std::nullopt,
                          .installed = std::nullopt,
                          .store = std::nullopt};
    if (offline) {
        request.manifest_file = arguments.options.at("manifest");
        request.package_file = arguments.options.at("package");
    }
    if (arguments.options.contains("current-build")) {
        request.current_build = arguments.options.at("current-build");
    }
    if (arguments.options.contains("installed")) {
        request.installed = arguments.options.at("installed");
    }
    // A store only stands in for the host when an installed bundle is to be updated from local
    // files. Online or without --installed it is refused as wrong usage instead of being silently
    // ignored. request.installed must have been set before this test.
    if (arguments.options.contains("store")) {
        if (online || !request.installed) {
            return usage("verify");
        }
        request.store = arguments.options.at("store");
    }
    // The result becomes the exit status of the program, and the report goes to the stream passed
    // in.
    return verify_release(request, std::cout);
}

}  // namespace

// Picks the verb, parses the remaining arguments against that verb's own options and calls its
// handler, whose return value becomes the exit status. A verb is added by an entry in the table
// below and its text in HELP.
int main(int argc, char** argv) {
    // The count is tested first, so argv[1] is not read when it is missing. Both cases print the
    // same text, but a call without any verb is wrong usage and exits with 2, while a request for
    // help exits with 0.
    if (argc < 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
        std::cout << USAGE;
        return argc < 2 ? 2 : 0;
    }
    const std::string verb = argv[1];
    // Pairs each verb with the options it takes and the function that runs it. An option left out
    // of the set is rejected by parse_arguments before the handler could look at it, so a new
    // option must be added here as well as in the handler.
    const std::map<std::string, std::pair<std::set<std::string>, int (*)(const Arguments&)>> verbs =
        {
            {"package", {{"version", "out-dir", "store", "level", "no-strip"}, run_package}},
            {"sign", {{"key", "version", "index"}, run_sign}},
            {"manifest",
             {{"version", "url", "signature", "package", "platform", "notes", "notes-file",
               "pub-date", "index-url", "index-signature", "rollout", "halt", "resume"},
              run_manifest}},
            {"verify",
             {{"current", "pubkey", "pubkey-file", "ca-file", "endpoint", "manifest", "package",
               "current-build", "installed", "store"},
              run_verify}},
            {"upload-folder", {{"package", "out-dir", "store"}, run_upload_folder}},
        };
    auto it = verbs.find(verb);
    if (it == verbs.end()) {
        std::cerr << USAGE;
        return 2;
    }
    auto arguments = parse_arguments(argc, argv, it->second.first);
    if (!arguments) {
        return 2;
    }
    // Comes before the handler is called, so `sign --help` works without the package and key that
    // run_sign requires. Parsing has to succeed first: an unknown option next to --help still ends
    // with 2.
    if (arguments->help) {
        std::cout << HELP.at(verb);
        return 0;
    }
    return it->second.second(*arguments);
}
