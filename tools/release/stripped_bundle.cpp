/*
 * Builds a copy of a bundle in a scratch folder, with debug information split out of its
 * executables, and later moves that information to its lasting place. create() walks the bundle's
 * listing once and, by each entry's kind, makes a folder, repeats a link, hard-links a file or
 * sends an ELF file through objcopy twice. Debug files gather in the same scratch folder, and a
 * map pairs each with its final path. publish_debug_files() renames them there, so a copy dropped
 * before that call leaves nothing in the debug folder. The source bundle is only read or linked
 * to, so modes are changed only on files and folders newly made here.
 */
#include "release/stripped_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "release/bundle_contents.h"
#include "release/child_program.h"
#include "release/elf_file.h"
#include "release/package_writer.h"
#include "shell/os/posix_fd.h"

namespace qel::release {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> fail(std::string text) {
    return std::unexpected(Error(std::move(text)));
}

// Reads errno, so it must come directly after the system call that failed, before another call can
// overwrite it.
std::unexpected<Error> os_failure(std::string_view what, const fs::path& path) {
    return fail(std::string(what) + " " + path.string() + ": " + std::strerror(errno));
}

// Runs objcopy with `arguments`, its standard error kept in `log` and shown when it fails.
std::expected<void, Error> objcopy(const std::vector<std::string>& arguments, const fs::path& log,
                                   std::string_view path) {
    // O_TRUNC empties the log on each run, so a failure shows only what the latest objcopy said.
    const shell::UniqueFd log_file(
        ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!log_file.valid()) {
        return os_failure("cannot write", log);
    }
    std::vector<std::string> argv = {"objcopy"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto status = run_program(argv, log_file.get());
    // An error here means that the program could not be run at all; an objcopy that ran and failed
    // arrives below as a nonzero status.
    if (!status) {
        return std::unexpected(Error(status.error().message +
                                     " (binutils' objcopy strips the package's executables; "
                                     "install binutils, or package with --no-strip)"));
    }
    if (*status != 0) {
        auto said = read_file_bytes(log);
        return fail("objcopy could not strip " + std::string(path) + " (exit status " +
                    std::to_string(*status) +
                    (said && !said->empty() ? "): " + std::string(said->begin(), said->end())
                                            : std::string(")")));
    }
    return {};
}

// Strips `source` into `target`, which gets a .gnu_debuglink to `debug_file` (objcopy records
// its name, "<rest>.debug", and its CRC); the debug information goes to `debug_file` first,
// unless it is `made` already.
std::expected<void, Error> split_debug(const fs::path& source, const fs::path& target,
                                       const fs::path& debug_file, bool made, const fs::path& log,
                                       std::string_view path) {
    // The debug file has to exist before the strip below, because objcopy reads it to compute the
    // CRC that it stores in the link. When an earlier file with the same build-id has made it,
    // only the strip runs.
    if (!made) {
        std::error_code error;
        fs::create_directories(debug_file.parent_path(), error);
        if (error) {
            return fail("cannot make " + debug_file.parent_path().string() + ": " +
                        error.message());
        }
        if (auto kept = objcopy({"--only-keep-debug", "--compress-debug-sections=zlib",
                                 source.string(), debug_file.string()},
                                log, path);
            !kept) {
            return kept;
        }
        if (::chmod(debug_file.c_str(), 0644) != 0) {
            return os_failure("cannot change the mode of", debug_file);
        }
    }
    // Writes to a separate target, which leaves the source whole.
    return objcopy({"--strip-unneeded", "--add-gnu-debuglink=" + debug_file.string(),
                    source.string(), target.string()},
                   log, path);
}

// The copy of a file left as it is: a second link to it, or a copy where there can be none.
std::expected<void, Error> link_or_copy(const fs::path& source, const fs::path& target,
                                        mode_t mode) {
    // A hard link shares the source's inode and therefore its mode. No chmod may follow on this
    // path: it would change the maker's own file.
    if (::link(source.c_str(), target.c_str()) == 0) {
        return {};
    }
    std::error_code error;
    fs::copy_file(source, target, error);
    // The mask drops the file type bits, so 0100755 becomes 0755. errno is consulted only when the
    // copy succeeded and chmod failed.
    if (error || ::chmod(target.c_str(), mode & 07777) != 0) {
        return fail("cannot copy " + source.string() + " to " + target.string() + ": " +
                    (error ? error.message() : std::strerror(errno)));
    }
    return {};
}

std::expected<std::uint64_t, Error> size_of(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        return os_failure("cannot read", path);
    }
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

std::expected<StrippedBundle, Error> StrippedBundle::create(const fs::path& given_folder,
                                                            const fs::path& work,
                                                            const fs::path& debug_folder) {
    auto listing = list_folder(given_folder);
    if (!listing) {
        return std::unexpected(listing.error());
    }
    // From here the listing's folder is used, not the given path.
    const fs::path& folder = listing->folder;
    const std::vector<std::string>& paths = listing->paths;
    std::error_code error;
    const shell::UniqueFd base(::open(work.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!base.valid()) {
        return os_failure("cannot open", work);
    }
    auto scratch = update::TempFolder::create(base.get(), work, ".qel-ai-release-strip-");
    if (!scratch) {
        return fail("cannot make a folder in " + work.string() + ": " + scratch.error().message);
    }
    // These paths are taken before the scratch folder is moved into the copy, after which
    // `scratch` must not be used. From then on the copy owns the folder, and every early return
    // removes it.
    const fs::path debug_scratch = scratch->path() / "debug";
    const fs::path log = scratch->path() / "objcopy.log";
    const fs::path root = scratch->path() / PACKAGE_FOLDER;
    StrippedBundle copy(std::move(*scratch), root);
    if (::mkdir(debug_scratch.c_str(), 0700) != 0) {
        return os_failure("cannot make", debug_scratch);
    }

    // Folders get their modes once everything is in them: a read-only one would refuse its
    // entries before.
    std::vector<std::pair<fs::path, mode_t>> folders;
    // The empty entry stands for the bundle's root, which must be made before anything inside it.
    // It is handled apart below because joining an empty path would add a trailing slash.
    std::vector<std::string> entries = {""};
    entries.insert(entries.end(), paths.begin(), paths.end());
    for (const std::string& path : entries) {
        const fs::path source = path.empty() ? folder : folder / path;
        const fs::path target = path.empty() ? root : root / path;
        struct stat st{};
        // lstat describes a link itself, so a link to a folder is repeated as a link and not
        // entered.
        if (::lstat(source.c_str(), &st) != 0) {
            return os_failure("cannot read", source);
        }
        if (S_ISDIR(st.st_mode)) {
            if (::mkdir(target.c_str(), 0700) != 0) {
                return os_failure("cannot make", target);
            }
            folders.emplace_back(target, st.st_mode & 07777);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            // The link's text is copied unchanged: a relative link resolves within the copy, an
            // absolute one leads where it did before.
            const fs::path link = fs::read_symlink(source, error);
            if (error) {
                return fail("cannot read the link " + source.string() + ": " + error.message());
            }
            if (::symlink(link.c_str(), target.c_str()) != 0) {
                return os_failure("cannot make the link", target);
            }
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            return fail(source.string() +
                        " is neither a folder, a file nor a symbolic link; a package holds "
                        "nothing else");
        }
        auto elf = read_elf_file(source);
        if (!elf) {
            return std::unexpected(elf.error());
        }
        // The order matters: an empty result, for a file that is not ELF, must be ruled out before
        // its fields are read.
        if (!*elf || !(*elf)->loadable || !(*elf)->has_debug_info) {
            if (auto linked = link_or_copy(source, target, st.st_mode); !linked) {
                return std::unexpected(linked.error());
            }
            continue;
        }
        // gdb looks for <debug-file-directory>/.build-id/xx/<rest>.debug.
        const std::string& id = (*elf)->build_id;
        // Two digits name the folder and the rest names the file, so a shorter id would leave too
        // little for a name.
        if (id.size() < 4) {
            return fail(path +
                        " carries debug information but no GNU build-id, by which a debugger "
                        "finds it once it is stripped: link it with -Wl,--build-id, strip it "
                        "yourself, or package with --no-strip");
        }
        // An id of abcdef12 gives .build-id/ab/cdef12.debug.
        const fs::path debug_name =
            fs::path(".build-id") / id.substr(0, 2) / (id.substr(2) + ".debug");
        const fs::path debug_file = debug_scratch / debug_name;
        // The same build twice in a bundle gives one debug file.
        const bool debug_made = copy.m_debug_files.contains(debug_folder / debug_name);
        if (auto split = split_debug(source, target, debug_file, debug_made, log, path); !split) {
            return std::unexpected(split.error());
        }
        copy.m_debug_files.emplace(debug_folder / debug_name, debug_file);
        // The target is a new file written by objcopy, not a link, so setting its mode leaves the
        // source alone.
        if (::chmod(target.c_str(), st.st_mode & 07777) != 0) {
            return os_failure("cannot change the mode of", target);
        }
        auto stripped_size = size_of(target);
        if (!stripped_size) {
            return std::unexpected(stripped_size.error());
        }
        // The recorded debug path is the final one, where nothing is put until
        // publish_debug_files() runs.
        copy.m_stripped.push_back({.path = path,
                                   .size = static_cast<std::uint64_t>(st.st_size),
                                   .stripped_size = *stripped_size,
                                   .debug_file = debug_folder / debug_name});
    }
    for (const auto& [target, mode] : folders) {
        if (::chmod(target.c_str(), mode) != 0) {
            return os_failure("cannot change the mode of", target);
        }
    }
    return copy;
}

// Stops at the first failure, with the files already moved staying in the debug folder.
std::expected<void, Error> StrippedBundle::publish_debug_files() {
    for (const auto& [target, made] : m_debug_files) {
        std::error_code error;
        fs::create_directories(target.parent_path(), error);
        if (!error) {
            // A rename replaces an existing file in one step but cannot cross file systems, hence
            // the need for the debug folder to share that of the work folder.
            fs::rename(made, target, error);
        }
        if (error) {
            return fail("cannot write " + target.string() + ": " + error.message());
        }
    }
    // With the map empty, a second call does nothing and succeeds.
    m_debug_files.clear();
    return {};
}

}  // namespace qel::release
