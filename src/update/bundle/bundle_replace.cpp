#include "update/bundle/bundle_replace.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "swap/bundle_assemble.h"
#include "swap/bundle_swap.h"
#include "swap/bundle_unpack.h"
#include "swap/helper_install.h"
#include "swap/root_chain.h"
#include "update/bundle/bundle_privileged_runner.h"
#include "update/bundle/bundle_process.h"

namespace qel::update {

namespace fs = std::filesystem;

namespace {

constexpr const char* SWAP_HELPER_NAME = "qel-ai-swap";

std::optional<fs::path> canonical_folder(const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (error || !fs::is_directory(canonical, error)) {
        return std::nullopt;
    }
    return canonical;
}

std::optional<dev_t> device_of(const fs::path& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return info.st_dev;
}

fs::path default_temp_dir() {
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
}

std::optional<fs::path> default_home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return fs::path(home);
    }
    if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr) {
        return fs::path(user->pw_dir);
    }
    return std::nullopt;
}

// Step 2: a base folder on the bundle's device, so that renames can carry out the swap.
std::expected<fs::path, Error> choose_base_folder(const fs::path& bundle, dev_t bundle_device,
                                                  const ReplaceOptions& options) {
    const fs::path candidates[] = {options.temp_dir.value_or(default_temp_dir()),
                                   bundle.parent_path()};
    for (const fs::path& candidate : candidates) {
        std::optional<fs::path> folder = canonical_folder(candidate);
        if (folder && device_of(*folder) == bundle_device) {
            return *folder;
        }
    }
    return std::unexpected(Error("temp directory is not on the same mount point as the app"));
}

bool exists_at(const fs::path& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0;
}

// A bundle path without a trailing separator, so that its parent is the folder holding it.
fs::path whole_path(const fs::path& bundle) {
    std::error_code error;
    fs::path path = fs::absolute(bundle, error);
    path = (error ? bundle : path).lexically_normal();
    if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) {
        path = path.parent_path();
    }
    return path;
}

// Step 9.
std::expected<void, Error> finish(const fs::path& bundle) {
    // Tells file managers and desktop caches that the application changed; the outcome
    // does not matter. The temporary folders, old bundle included, go with the replacement.
    (void)run_program({"touch", bundle.native()}, Output::Discard);
    return {};
}

// Step 10: after failure `failure`, put the old bundle where the user can find it if it is
// neither at the bundle path nor removable with the temporary folders.
std::expected<void, Error> recover_old_bundle(Replacement& replacement, const Error& failure,
                                              const ReplaceOptions& options) {
    const std::string name = recovery_name(replacement.bundle);
    std::vector<RecoveryPlace> places = {
        {replacement.folder.get(), name, replacement.bundle.parent_path() / name}};
    shell::UniqueFd home_folder;
    if (std::optional<fs::path> home = options.home_dir ? options.home_dir : default_home_dir()) {
        home_folder.reset(::open(home->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (home_folder.valid()) {
            places.push_back({home_folder.get(), name, *home / name});
        }
    }
    return std::unexpected(recover(replacement, failure, places, options));
}

// Step 8: the swap helper does the whole replacement as administrator from the package bytes.
// The tree unpacked here is not used: the user's processes could change it at any time. Only a
// helper that root alone can change is run as root: one that the user could replace would run
// the user's code with administrator rights. The notice keeps its text; the cause goes with it
// as the detail.
// What the swap helper is handed: the arguments after its path, and its standard input.
struct HelperJob {
    std::vector<std::string> arguments;
    // Its standard input: a file of the caller's, from its start (-1: none), or what `feed`
    // writes into a socket while the helper runs.
    int input = -1;
    std::function<std::expected<void, Error>(int socket)> feed;
};

// Writes `block` whole into the helper's input socket.
std::expected<void, Error> send_block(int socket, std::span<const std::uint8_t> block) {
    auto written = shell::write_all(
        socket, std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
    if (!written) {
        return std::unexpected(Error(written.error().message()));
    }
    return {};
}

// Runs the helper with `job.feed` writing its input from a thread of its own. The socket is
// shut down once the helper has ended, so that a writer blocked on a helper that stopped
// reading gets an error instead of waiting for ever.
std::expected<ProgramEnd, Error> run_fed(const PrivilegedRunner& run,
                                         const std::vector<std::string>& command,
                                         const HelperJob& job) {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return std::unexpected(os_error(errno));
    }
    shell::UniqueFd reader(ends[0]);
    shell::UniqueFd writer(ends[1]);
    std::expected<void, Error> fed;
    std::thread feeding([&] {
        fed = job.feed(writer.get());
        ::shutdown(writer.get(), SHUT_WR);
    });
    std::expected<ProgramEnd, Error> end = run(command, reader.get());
    ::shutdown(writer.get(), SHUT_RDWR);
    reader.reset();
    feeding.join();
    if (end && !fed && end->exit_status == 0) {
        return std::unexpected(fed.error());
    }
    return end;
}

std::expected<void, Error> replace_privileged(const HelperJob& job, const fs::path& bundle,
                                              const ReplaceOptions& options) {
    std::expected<fs::path, Error> helper =
        root_only_program(options.swap_helper.value_or(bundle / SWAP_HELPER_NAME));
    if (!helper) {
        return std::unexpected(Error(
            PRIVILEGED_FAILURE, "administrator rights are needed to replace " + bundle.native() +
                                    ", and no swap helper that only the administrator can "
                                    "change was found: " +
                                    helper.error().message));
    }
    std::vector<std::string> command = {helper->native()};
    command.insert(command.end(), job.arguments.begin(), job.arguments.end());
    const PrivilegedRunner& run =
        options.run_privileged ? options.run_privileged : PrivilegedRunner(run_as_administrator);
    if (job.input >= 0 && ::lseek(job.input, 0, SEEK_SET) != 0) {
        return std::unexpected(Error(PRIVILEGED_FAILURE, os_error(errno).message));
    }
    std::expected<ProgramEnd, Error> end =
        job.feed ? run_fed(run, command, job) : run(command, job.input);
    if (!end) {
        return std::unexpected(Error(PRIVILEGED_FAILURE, end.error().with_detail()));
    }
    if (auto outcome = helper_outcome(end->exit_status, end->output); !outcome) {
        if (outcome.error().message == PRIVILEGED_FAILURE) {
            const std::string cause = first_error_line(end->errors);
            outcome.error().detail =
                std::string(HELPER_REFUSED) + (cause.empty() ? std::string() : ": " + cause);
        }
        return outcome;
    }
    return finish(bundle);
}

// How the new tree is had: written into the new-bundle folder by this process, or made by the
// swap helper as administrator.
struct NewTree {
    std::function<std::expected<void, Error>(TempFolder& fresh)> fill;
    std::function<std::expected<HelperJob, Error>(const fs::path& bundle)> helper_job;
};

std::expected<void, Error> replace_privileged(const NewTree& tree, const fs::path& bundle,
                                              const ReplaceOptions& options) {
    auto job = tree.helper_job(bundle);
    if (!job) {
        return std::unexpected(Error(PRIVILEGED_FAILURE, job.error().with_detail()));
    }
    return replace_privileged(*job, bundle, options);
}

std::expected<void, Error> replace_with(const NewTree& tree, const fs::path& bundle_path,
                                        const ReplaceOptions& options);

}  // namespace

namespace {

std::expected<void, Error> replace_with(const NewTree& tree, const fs::path& bundle_path,
                                        const ReplaceOptions& options) {
    const fs::path bundle = whole_path(bundle_path);

    // 1. The bundle must still be there.
    struct stat bundle_info{};
    if (::stat(bundle.c_str(), &bundle_info) != 0) {
        return std::unexpected(os_error(errno));
    }

    // 2. and 3. Two fresh folders on the bundle's device.
    std::expected<fs::path, Error> base = choose_base_folder(bundle, bundle_info.st_dev, options);
    if (!base) {
        return std::unexpected(base.error());
    }
    // With no temporary folder on the bundle's device (a /tmp of its own) the folders go beside
    // the bundle; where the user may not write there (a bundle under /opt) only the helper can
    // replace it, from the package bytes.
    if (*base == canonical_folder(bundle.parent_path()) && ::access(base->c_str(), W_OK) != 0 &&
        is_permission_error(errno)) {
        return replace_privileged(tree, bundle, options);
    }
    shell::UniqueFd base_folder(::open(base->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    shell::UniqueFd bundle_folder(
        ::open(bundle.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!base_folder.valid() || !bundle_folder.valid()) {
        return std::unexpected(os_error(errno));
    }
    std::expected<TempFolder, Error> holding =
        TempFolder::create(base_folder.get(), *base, HOLDING_PREFIX);
    if (!holding) {
        return std::unexpected(holding.error());
    }
    std::expected<TempFolder, Error> fresh =
        TempFolder::create(base_folder.get(), *base, NEW_BUNDLE_PREFIX);
    if (!fresh) {
        return std::unexpected(fresh.error());
    }
    Replacement replacement{std::move(bundle_folder), bundle.filename().native(), bundle,
                            std::move(*holding), std::move(*fresh)};

    // 4. The package goes straight into the new-bundle folder.
    if (auto filled = tree.fill(replacement.fresh); !filled) {
        return filled;
    }

    // 5. The bundle's top folder is 0755 whatever the file-creation mask.
    if (::fchmodat(replacement.fresh.base(), replacement.fresh.name().c_str(), 0755, 0) != 0) {
        return std::unexpected(os_error(errno));
    }

    // 6. and 7. Flushed, then exchanged or moved in place of the bundle.
    const int placed = put_in_place(replacement, options);
    if (placed == 0) {
        // Without a previous bundle the update is simply not on probation: the old one goes
        // with the temporary folders, as it always did.
        (void)keep_previous(replacement, options);
        return finish(replacement.bundle);
    }
    if (exists_at(bundle)) {
        // 8. Nothing has changed; with administrator rights the helper may do it.
        if (is_permission_error(placed)) {
            return replace_privileged(tree, replacement.bundle, options);
        }
        return std::unexpected(os_error(placed));
    }
    return recover_old_bundle(replacement, os_error(placed), options);
}

}  // namespace

std::expected<void, Error> replace_bundle(std::span<const std::uint8_t> package,
                                          const fs::path& bundle, const ReplaceOptions& options) {
    const NewTree tree{
        .fill = [&](TempFolder& fresh) { return unpack_bundle(package, fresh.path()); },
        .helper_job = [&](const fs::path& target) -> std::expected<HelperJob, Error> {
            if (!options.signature) {
                return std::unexpected(Error("no signature to hand to the swap helper"));
            }
            return HelperJob{{"install", target.native(), options.signature->version,
                              options.signature->signature_text},
                             -1,
                             [package](int socket) { return send_block(socket, package); }};
        },
    };
    return replace_with(tree, bundle, options);
}

std::expected<void, Error> replace_bundle_file(int package, const FileCheck& check,
                                               const fs::path& bundle,
                                               const ReplaceOptions& options) {
    const NewTree tree{
        .fill = [&](TempFolder& fresh) -> std::expected<void, Error> {
            if (::lseek(package, 0, SEEK_SET) != 0) {
                return std::unexpected(os_error(errno));
            }
            auto checker = check.begin();
            if (!checker) {
                return std::unexpected(checker.error());
            }
            auto unpacked = unpack_bundle_file(package, fresh.path(), checker->add);
            if (!unpacked) {
                // A package changed since its download was verified says so, rather than how
                // it failed to unpack.
                std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
                for (ssize_t got; (got = ::read(package, buffer.data(), buffer.size())) > 0;) {
                    checker->add({buffer.data(), static_cast<std::size_t>(got)});
                }
                if (auto verdict = checker->finish(); !verdict) {
                    return verdict;
                }
                return unpacked;
            }
            return checker->finish();
        },
        .helper_job = [&](const fs::path& target) -> std::expected<HelperJob, Error> {
            if (!options.signature) {
                return std::unexpected(Error("no signature to hand to the swap helper"));
            }
            return HelperJob{{"install", target.native(), options.signature->version,
                              options.signature->signature_text},
                             package,
                             {}};
        },
    };
    return replace_with(tree, bundle, options);
}

std::expected<void, Error> restore_previous_bundle(const fs::path& bundle_path,
                                                   std::string_view previous_version,
                                                   const ReplaceOptions& options) {
    const fs::path bundle = whole_path(bundle_path);
    const fs::path previous = bundle.parent_path() / previous_name(bundle);
    shell::UniqueFd folder(::open(bundle.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        return std::unexpected(os_error(errno));
    }
    if (!exists_at(previous)) {
        return std::unexpected(Error("no previous version is kept at " + previous.native()));
    }
    const int restored =
        restore_previous(folder.get(), bundle.filename().native(), bundle, options);
    if (restored == 0) {
        return finish(bundle);
    }
    if (!is_permission_error(restored)) {
        return std::unexpected(os_error(restored));
    }
    // A root-owned bundle: the previous version's own swap helper puts it back as
    // administrator, after the same checks as an install.
    ReplaceOptions privileged = options;
    if (!privileged.swap_helper) {
        privileged.swap_helper = previous / SWAP_HELPER_NAME;
    }
    return replace_privileged(
        HelperJob{{"rollback", bundle.native(), std::string(previous_version)}, -1, {}}, bundle,
        privileged);
}

std::expected<void, Error> replace_bundle_delta(const DeltaDownload& delta, const fs::path& bundle,
                                                const ReplaceOptions& options) {
    const NewTree tree{
        .fill = [&](TempFolder& fresh) -> std::expected<void, Error> {
            shell::UniqueFd installed(
                ::open(whole_path(bundle).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            shell::UniqueFd folder(::openat(fresh.base(), fresh.name().c_str(),
                                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!installed.valid() || !folder.valid()) {
                return std::unexpected(os_error(errno));
            }
            if (auto assembled = assemble_bundle(delta, installed.get(), folder.get());
                !assembled) {
                return std::unexpected(Error(DELTA_MISMATCH, assembled.error().message));
            }
            return {};
        },
        .helper_job = [&](const fs::path& target) -> std::expected<HelperJob, Error> {
            return HelperJob{{"install-delta", target.native(), delta.index.version.to_string(),
                              delta.index_signature},
                             -1,
                             [&delta](int socket) {
                                 return write_delta_helper_input(
                                     delta, [socket](std::span<const std::uint8_t> block) {
                                         return send_block(socket, block);
                                     });
                             }};
        },
    };
    return replace_with(tree, bundle, options);
}

}  // namespace qel::update
