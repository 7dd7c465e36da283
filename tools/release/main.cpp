// qel-ai-release: makes and checks a release of this application for a maker.
//
//   qel-ai-release package <bundle folder> --version <version> [--out-dir <folder>]
//   qel-ai-release sign <package> --key <secret key file> [--version <version>]
//   qel-ai-release manifest <manifest.json> --version <version> --url <package URL>
//                           --signature <package>.minisig [--platform <key>] [--notes <text> |
//                           --notes-file <file>] [--pub-date <RFC 3339>]
//   qel-ai-release verify --current <version> (--pubkey-file <file> | --pubkey <base64>)
//                         [--ca-file <file>] (--endpoint <URL> | --manifest <file> --package
//                         <file>) [--current-build <bundle folder>]
//
// Each verb's --help says more. Exit status: 0 done, 1 failed (the reason on the last line),
// 2 wrong usage.

#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "release/bundle_contents.h"
#include "release/client_view.h"
#include "release/package_writer.h"
#include "release/partial_file.h"
#include "release/release_manifest.h"
#include "release/release_signer.h"
#include "release/release_verify.h"
#include "release/upload_folder.h"
#include "shell/os/posix_fd.h"
#include "update/contract/minisign.h"

namespace {

using namespace qel;
using namespace qel::release;

constexpr std::string_view USAGE = R"(usage: qel-ai-release <verb> [options]; <verb> --help for more

  package   a staged bundle folder into qel-ai-<version>-linux-x64.tar.gz
  sign      the package with minisign, into <package>.minisig
  manifest  writes or updates the release manifest (the JSON the update service serves)
  verify    what an installed client makes of the release, online or from the files
  upload-folder  the release laid out as the static host serves it, for one copy to the host
)";

const std::map<std::string_view, std::string_view> HELP = {
    {"package",
     R"(usage: qel-ai-release package <bundle folder> --version <version> [--out-dir <folder>]

Writes <folder>/qel-ai-<version>-linux-x64.tar.gz (default folder: the current one; made when
missing) from a bundle staged by scripts/stage-bundle.sh (<build>/bundle/qel-ai), or a link to
one. Every entry begins with "qel-ai/"; the same bundle gives the same bytes: entries sorted,
owner 0, modes kept, every time SOURCE_DATE_EPOCH (or 2020-01-01), gzip without name or time.

Refuses a bundle without qel-ai-desktop, node, qel-ai-swap or resources/app/backend.mjs, and one
whose shell or swap helper was compiled with another version than --version: a client that
installed it would be offered the same update forever. Refuses symbolic links in the bundle that
lead out of it (an absolute target, or ".." above the bundle), naming them.
)"},
    {"sign", R"(usage: qel-ai-release sign <package> --key <secret key file> [--version <version>]

Signs the package with minisign (prehashed) and the trusted comment "version:<version>" that
clients require, into <package>.minisig. The version defaults to the one in the package's name.
minisign asks for the key's password; without a terminal it reads the first line of standard
input. A key made with minisign -G -W has no password. The key file is passed to minisign
only, never read, copied or printed here.

Refuses, and removes the signature again, when the package's shell trusts another key than the
one that signed: its users could never verify another update.
)"},
    {"manifest",
     R"(usage: qel-ai-release manifest <manifest.json> --version <version> --url <package URL>
         --signature <package>.minisig [--platform <key>] [--notes <text> | --notes-file <file>]
         [--pub-date <date>]

Writes the release manifest, or updates it when it exists: `version`, `notes`, `pub_date`
(RFC 3339, default now) and the entry platforms[<key>] = { `url`, `signature` }, where
`signature` is the base64 of the whole .minisig file. Other platforms' entries are kept; notes
are dropped when the version changes and no new ones are given.

--platform is "linux-x86_64" (default) or "linux-x86_64-app"; a client looks up
"linux-x86_64-app" first. "linux-x64" is the build's platform name, not a key.
The manifest is checked with the client's own reader before it is written.
)"},
    {"verify",
     R"(usage: qel-ai-release verify --current <version> (--pubkey-file <file> | --pubkey <base64>)
         [--ca-file <file>] (--endpoint <URL> | --manifest <file> --package <file>)
         [--current-build <bundle folder>]

Does what an installed client of version --current does: asks the endpoint (with
{{target}}, {{arch}}, {{current_version}} filled in; 204 means no update), reads the manifest,
takes the entry for its platform key, downloads the package and checks its signature and
signed version; then unpacks the package with the client's unpacker (into a temporary folder,
removed afterwards) and reads the version compiled into its shell and swap helper, and the key
its shell trusts, which must be the one the release is signed with; online, the shell must ask
--endpoint for its updates, exactly as given. With --current-build (the
bundle users have installed now), the package's shell must be the same application (its
identifier). Offline, the manifest and package files stand in for the service.

Prints the line the client would log ("[qel] update 1.6.0 downloaded" or "[qel] update check:
<message>") and, for a failure, a line naming the field at fault and what to do. Exits 0 only
when a client would download the update and end up at its version.
--pubkey is the build's QEL_UPDATE_PUBKEY (base64 of the public-key file); --ca-file the
build's QEL_UPDATE_CA_FILE, if any.
)"},
    {"upload-folder",
     R"(usage: qel-ai-release upload-folder <manifest.json> --package <package> --out-dir <folder>

Lays the release out in <folder> as the static host must serve it, so that publishing is one
copy of that folder (rsync, an object store upload, any static host): the manifest at the path
of the update endpoint that the package's shell asks (api/desktop/update, no extension; the
query is left to the host, which ignores it), and the package at the path of the URL that the
manifest gives for it. When the endpoint and the package have different hosts, each tree goes
into a folder named after its host. Serve the manifest as application/json with a short cache
time (Cache-Control: max-age=300 or less), the package as application/gzip cached for good
(Cache-Control: public, max-age=31536000, immutable): its name carries its version.
)"},
};

struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
    bool help = false;
};

std::optional<Arguments> parse_arguments(int argc, char** argv,
                                         const std::set<std::string>& known) {
    Arguments arguments;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            arguments.help = true;
        } else if (arg.starts_with("--")) {
            std::string name = arg.substr(2);
            if (!known.contains(name) || i + 1 >= argc) {
                std::cerr << "qel-ai-release: "
                          << (known.contains(name) ? "missing value for " : "unknown option ")
                          << arg << "\n";
                return std::nullopt;
            }
            arguments.options[name] = argv[++i];
        } else {
            arguments.positional.push_back(arg);
        }
    }
    return arguments;
}

int failed(const std::string& message) {
    std::cerr << "qel-ai-release: " << message << "\n";
    return 1;
}

int usage(std::string_view verb) {
    std::cerr << HELP.at(verb);
    return 2;
}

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

std::string package_name(const semver::Version& version) {
    return "qel-ai-" + version.to_string() + "-linux-x64.tar.gz";
}

int run_package(const Arguments& arguments) {
    auto version = version_option(arguments, "version");
    if (arguments.positional.size() != 1 || !version) {
        return usage("package");
    }
    const std::filesystem::path folder = arguments.positional[0];
    std::int64_t entry_time = DEFAULT_ENTRY_TIME;
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != 0) {
        char* end = nullptr;
        entry_time = std::strtoll(epoch, &end, 10);
        if (*end != 0 || entry_time < 0) {
            return failed("SOURCE_DATE_EPOCH must be a number of seconds");
        }
    }
    auto contents = read_bundle_folder(folder);
    if (!contents) {
        return failed(contents.error().message);
    }
    if (auto checked = check_bundle(*contents, *version); !checked) {
        return failed(folder.string() + ": " + checked.error().message);
    }
    const std::filesystem::path out_dir =
        arguments.options.contains("out-dir") ? arguments.options.at("out-dir") : ".";
    const std::filesystem::path output = out_dir / package_name(*version);
    std::error_code error;
    if (std::filesystem::create_directories(out_dir, error); error) {
        return failed("cannot make the folder " + out_dir.string() + ": " + error.message());
    }
    if (auto written = write_package(folder, output, entry_time); !written) {
        return failed(written.error().message);
    }
    std::cout << output.string() << "\n";
    return 0;
}

// Whether the shell in `package` trusts the key of the signature at `signature`.
std::expected<void, Error> check_signer(const std::filesystem::path& package,
                                        const std::filesystem::path& signature) {
    auto bytes = read_file_bytes(package);
    auto text = read_file_bytes(signature);
    if (!bytes || !text) {
        return std::unexpected(!bytes ? bytes.error() : text.error());
    }
    auto contents = read_package_contents(*bytes);
    if (!contents) {
        return std::unexpected(contents.error());
    }
    auto key_id = update::signature_key_id(
        base64_encode(std::string_view(reinterpret_cast<const char*>(text->data()), text->size())));
    if (!key_id) {
        return std::unexpected(key_id.error());
    }
    return check_identity(contents->shell, *key_id);
}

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
        if (name.starts_with(HEAD) && name.ends_with(TAIL) &&
            name.size() > HEAD.size() + TAIL.size()) {
            version = semver::Version::parse(std::string_view(name).substr(
                HEAD.size(), name.size() - HEAD.size() - TAIL.size()));
        }
        if (!version) {
            return failed("the package's name does not give its version: add --version");
        }
    }
    if (!version) {
        return usage("sign");
    }
    auto signature = sign_package(package, arguments.options.at("key"), *version);
    if (!signature) {
        return failed(signature.error().message);
    }
    // A signature by a key that the package's shell does not trust would strand its users:
    // it is not left where a manifest could be made from it.
    if (auto kept = check_signer(package, *signature); !kept) {
        std::error_code ignored;
        std::filesystem::remove(*signature, ignored);
        return failed(kept.error().message);
    }
    std::cout << signature->string() << "\n";
    return 0;
}

int run_manifest(const Arguments& arguments) {
    auto version = version_option(arguments, "version");
    if (arguments.positional.size() != 1 || !version || !arguments.options.contains("url") ||
        !arguments.options.contains("signature") ||
        (arguments.options.contains("notes") && arguments.options.contains("notes-file"))) {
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
    ManifestRelease release{
        .version = *version,
        .notes = std::nullopt,
        .pub_date = arguments.options.contains("pub-date") ? arguments.options.at("pub-date")
                                                           : rfc3339_now(),
        .platform_key = arguments.options.contains("platform") ? arguments.options.at("platform")
                                                               : client_platform_keys().back(),
        .url = arguments.options.at("url"),
        .minisig_text = {}};
    auto minisig = read_text(arguments.options.at("signature"));
    if (!minisig) {
        return failed(minisig.error().message);
    }
    release.minisig_text = std::move(*minisig);
    if (arguments.options.contains("notes")) {
        release.notes = arguments.options.at("notes");
    } else if (arguments.options.contains("notes-file")) {
        auto notes = read_text(arguments.options.at("notes-file"));
        if (!notes) {
            return failed(notes.error().message);
        }
        release.notes = std::move(*notes);
    }
    std::optional<std::string> existing;
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
        auto text = read_text(path);
        if (!text) {
            return failed(text.error().message);
        }
        existing = std::move(*text);
    }
    auto text = update_manifest(existing, release);
    if (!text) {
        return failed(path.string() + ": " + text.error().message);
    }
    auto partial = PartialFile::create(path);
    if (!partial) {
        return failed(partial.error().message);
    }
    if (auto written = shell::write_all(partial->fd(), *text); !written) {
        return failed("cannot write " + partial->path().string() + ": " +
                      written.error().message());
    }
    if (auto published = partial->publish(); !published) {
        return failed(published.error().message);
    }
    std::cout << path.string() << "\n";
    return 0;
}

// The public key as the client's setting: base64 of a minisign public-key file, checked here
// so that a later decoding failure can only be the manifest's.
std::expected<std::string, Error> public_key(const Arguments& arguments) {
    std::string setting;
    if (arguments.options.contains("pubkey-file")) {
        auto bytes = read_file_bytes(arguments.options.at("pubkey-file"));
        if (!bytes) {
            return std::unexpected(bytes.error());
        }
        setting = base64_encode(std::string(bytes->begin(), bytes->end()));
    } else {
        setting = arguments.options.at("pubkey");
    }
    auto file = base64_decode(setting);
    auto line = file ? file->find('\n') : std::string::npos;
    if (!file || !file->starts_with("untrusted comment:") || line == std::string::npos ||
        file->compare(line + 1, 2, "RW") != 0) {
        return std::unexpected(
            Error("the public key is not a minisign public-key file (or the base64 of one)"));
    }
    return setting;
}

int run_upload_folder(const Arguments& arguments) {
    if (arguments.positional.size() != 1 || !arguments.options.contains("package") ||
        !arguments.options.contains("out-dir")) {
        return usage("upload-folder");
    }
    if (auto written = write_upload_folder(arguments.positional[0], arguments.options.at("package"),
                                           arguments.options.at("out-dir"));
        !written) {
        return failed(written.error().message);
    }
    std::cout << arguments.options.at("out-dir") << "\n";
    return 0;
}

int run_verify(const Arguments& arguments) {
    auto current = version_option(arguments, "current");
    const bool online = arguments.options.contains("endpoint");
    const bool offline =
        arguments.options.contains("manifest") && arguments.options.contains("package");
    const bool one_key =
        arguments.options.contains("pubkey") != arguments.options.contains("pubkey-file");
    if (!arguments.positional.empty() || !current || online == offline || !one_key) {
        return usage("verify");
    }
    auto pubkey = public_key(arguments);
    if (!pubkey) {
        return failed(pubkey.error().message);
    }
    VerifyRequest request{.client = {.endpoint = online ? arguments.options.at("endpoint") : "",
                                     .pubkey = *pubkey,
                                     .current_version = *current,
                                     .ca_file = arguments.options.contains("ca-file")
                                                    ? arguments.options.at("ca-file")
                                                    : ""},
                          .manifest_file = std::nullopt,
                          .package_file = std::nullopt};
    if (offline) {
        request.manifest_file = arguments.options.at("manifest");
        request.package_file = arguments.options.at("package");
    }
    if (arguments.options.contains("current-build")) {
        request.current_build = arguments.options.at("current-build");
    }
    return verify_release(request, std::cout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
        std::cout << USAGE;
        return argc < 2 ? 2 : 0;
    }
    const std::string verb = argv[1];
    const std::map<std::string, std::pair<std::set<std::string>, int (*)(const Arguments&)>> verbs =
        {
            {"package", {{"version", "out-dir"}, run_package}},
            {"sign", {{"key", "version"}, run_sign}},
            {"manifest",
             {{"version", "url", "signature", "platform", "notes", "notes-file", "pub-date"},
              run_manifest}},
            {"verify",
             {{"current", "pubkey", "pubkey-file", "ca-file", "endpoint", "manifest", "package",
               "current-build"},
              run_verify}},
            {"upload-folder", {{"package", "out-dir"}, run_upload_folder}},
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
    if (arguments->help) {
        std::cout << HELP.at(verb);
        return 0;
    }
    return it->second.second(*arguments);
}
