#include "swap/bundle_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "shell/os/posix_fd.h"

namespace qel::update {

namespace {

struct ReadArchiveFree {
    void operator()(archive* handle) const { archive_read_free(handle); }
};
struct WriteArchiveFree {
    void operator()(archive* handle) const { archive_write_free(handle); }
};
using ReadArchive = std::unique_ptr<archive, ReadArchiveFree>;
using WriteArchive = std::unique_ptr<archive, WriteArchiveFree>;

// libarchive's refusals of writes through symbolic links, of ".." components and of hard
// links that leave the folder; ownership is never restored, so the unpacked files belong to
// the user who installs.
// How much of a package file is read at a time.
constexpr std::size_t READ_BLOCK_BYTES = std::size_t{1} << 16;

constexpr int EXTRACT_FLAGS = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                              ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;

Error archive_failure(archive* handle, std::string_view fallback) {
    const char* text = archive_error_string(handle);
    if (text != nullptr && *text != '\0') {
        return Error(text);
    }
    const int error = archive_errno(handle);
    if (error != 0) {
        return Error(std::system_category().message(error));
    }
    return Error(std::string(fallback));
}

// The path below the bundle's top folder, without empty or "." components: "qel-ai/resources/app"
// gives "resources/app", and "qel-ai/", "qel-ai" or "qel-ai/./" give "" (the top folder itself,
// which a "." would otherwise let an entry replace). None for an absolute path, which has no
// top folder. ".." components stay, for the unpacker to refuse.
std::optional<std::string> below_top_folder(std::string_view name) {
    if (name.empty() || name.front() == '/') {
        return std::nullopt;
    }
    const std::size_t slash = name.find('/');
    if (slash == std::string_view::npos) {
        return std::string();
    }
    std::string rest;
    for (std::string_view left = name.substr(slash + 1); !left.empty();) {
        const std::size_t end = left.find('/');
        const std::string_view part = left.substr(0, end);
        if (!part.empty() && part != ".") {
            if (!rest.empty()) {
                rest += '/';
            }
            rest += part;
        }
        left = end == std::string_view::npos ? std::string_view() : left.substr(end + 1);
    }
    return rest;
}

// Where an archive path lands below `destination`, or why it has no place there.
std::expected<std::string, Error> place(const std::filesystem::path& destination,
                                        std::string_view name) {
    std::optional<std::string> rest = below_top_folder(name);
    if (!rest) {
        return std::unexpected(Error("Refusing to unpack the absolute path " + std::string(name)));
    }
    if (rest->empty()) {
        return std::string();
    }
    // An empty destination is the working folder: the path stays relative to it.
    std::string target = destination.empty() ? *rest : (destination / *rest).native();
    // Longer paths make libarchive change the process's working folder to reach them, which
    // other threads would see.
    if (target.size() >= PATH_MAX) {
        return std::unexpected(Error("Refusing to unpack " + std::string(name) + ": " +
                                     std::system_category().message(ENAMETOOLONG)));
    }
    return target;
}

// Asks the kernel to start writing the file's data to disk now, without waiting: the flush
// before the swap then finds most of the bundle written already, instead of writing it all
// while the update waits. Only a hint, so failures do not matter.
void start_writeback(const std::string& path) {
    const shell::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.valid()) {
        ::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
}

std::expected<void, Error> copy_data(archive* reader, archive* writer) {
    while (true) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int read = archive_read_data_block(reader, &block, &size, &offset);
        if (read == ARCHIVE_EOF) {
            return {};
        }
        if (read < ARCHIVE_WARN) {
            return std::unexpected(archive_failure(reader, "the package cannot be read"));
        }
        if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) {
            return std::unexpected(archive_failure(writer, "a file cannot be written"));
        }
    }
}

// What a package is read from: bytes in memory, or a file descriptor, each of whose bytes
// passes `observe` (when given) once as it is read.
struct PackageSource {
    std::span<const std::uint8_t> bytes;
    int fd = -1;
    const std::function<void(std::span<const std::uint8_t>)>* observe = nullptr;
};

// Reads an observed package file for libarchive, one block at a time.
struct ObservedRead {
    int fd;
    const std::function<void(std::span<const std::uint8_t>)>* observe;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(READ_BLOCK_BYTES);

    // The next block, observed; 0 at the end of the file, -1 on failure (errno set).
    ssize_t next() {
        for (;;) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got > 0) {
                (*observe)({buffer.data(), static_cast<std::size_t>(got)});
            }
            return got;
        }
    }
};

la_ssize_t read_observed(archive* reader, void* state, const void** block) {
    auto& read = *static_cast<ObservedRead*>(state);
    const ssize_t got = read.next();
    if (got < 0) {
        archive_set_error(reader, errno, "%s", std::system_category().message(errno).c_str());
        return -1;
    }
    *block = read.buffer.data();
    return got;
}

// Unpacks `package` below `root`, a folder path free of symbolic links, or the working folder
// when `root` is empty.
std::expected<void, Error> unpack_into(const PackageSource& package,
                                       const std::filesystem::path& root) {
    ReadArchive reader(archive_read_new());
    WriteArchive writer(archive_write_disk_new());
    if (!reader || !writer) {
        return std::unexpected(Error(std::system_category().message(ENOMEM)));
    }
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_write_disk_set_options(writer.get(), EXTRACT_FLAGS);

    ObservedRead observed{package.fd, package.observe};
    const int opened =
        package.observe != nullptr
            ? archive_read_open(reader.get(), &observed, nullptr, read_observed, nullptr)
        : package.fd >= 0
            ? archive_read_open_fd(reader.get(), package.fd, READ_BLOCK_BYTES)
            : archive_read_open_memory(reader.get(), package.bytes.data(), package.bytes.size());
    if (opened != ARCHIVE_OK) {
        return std::unexpected(archive_failure(reader.get(), "the package cannot be read"));
    }
    // Without gzip the reader would accept a bare tar archive; the package format has gzip.
    if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) {
        return std::unexpected(Error("The package is not gzip-compressed"));
    }

    std::size_t unpacked = 0;
    while (true) {
        archive_entry* entry = nullptr;
        const int next = archive_read_next_header(reader.get(), &entry);
        if (next == ARCHIVE_EOF) {
            break;
        }
        if (next < ARCHIVE_WARN) {
            return std::unexpected(archive_failure(reader.get(), "the package cannot be read"));
        }
        const char* name_text = archive_entry_pathname(entry);
        if (name_text == nullptr) {
            return std::unexpected(Error("The package holds an entry without a usable name"));
        }
        // Copies: setting the entry's path below frees the text that the entry handed out.
        const std::string name(name_text);
        const char* hardlink_text = archive_entry_hardlink(entry);
        const std::optional<std::string> hardlink =
            hardlink_text != nullptr ? std::optional<std::string>(hardlink_text) : std::nullopt;

        const mode_t type = archive_entry_filetype(entry);
        if (!hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
            return std::unexpected(
                Error(std::string("Refusing to unpack ") + name + ": not a folder, file or link"));
        }

        std::expected<std::string, Error> target = place(root, name);
        if (!target) {
            return std::unexpected(target.error());
        }
        if (target->empty()) {
            // The top folder itself: the new bundle's folder already stands for it.
            if (type == AE_IFDIR && !hardlink) {
                continue;
            }
            return std::unexpected(
                Error(std::string("The package holds ") + name + " outside its top folder"));
        }
        archive_entry_set_pathname(entry, target->c_str());

        if (hardlink) {
            std::expected<std::string, Error> link_target = place(root, *hardlink);
            if (!link_target) {
                return std::unexpected(link_target.error());
            }
            if (link_target->empty()) {
                return std::unexpected(Error(std::string("Refusing to unpack ") + name +
                                             ": a hard link to the top folder"));
            }
            archive_entry_set_hardlink(entry, link_target->c_str());
        }
        archive_entry_set_perm(entry, archive_entry_perm(entry) & ~mode_t{S_ISUID | S_ISGID});

        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
            return std::unexpected(archive_failure(writer.get(), "a file cannot be written"));
        }
        if (archive_entry_size(entry) > 0) {
            if (auto copied = copy_data(reader.get(), writer.get()); !copied) {
                return copied;
            }
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
            return std::unexpected(archive_failure(writer.get(), "a file cannot be written"));
        }
        if (type == AE_IFREG && !hardlink) {
            start_writeback(*target);
        }
        ++unpacked;
    }
    // Folder modes and times are set last, so that read-only folders could be filled.
    if (archive_write_close(writer.get()) < ARCHIVE_WARN) {
        return std::unexpected(archive_failure(writer.get(), "a file cannot be written"));
    }
    // An empty package would leave the application without a single file.
    if (unpacked == 0) {
        return std::unexpected(Error("The package holds no files"));
    }
    // What follows the archive's end is observed too: the whole file is what was signed.
    if (package.observe != nullptr) {
        for (ssize_t got = observed.next(); got != 0; got = observed.next()) {
            if (got < 0) {
                return std::unexpected(
                    Error("the package cannot be read: " + std::system_category().message(errno)));
            }
        }
    }
    return {};
}

}  // namespace

std::expected<void, Error> unpack_bundle(std::span<const std::uint8_t> package,
                                         const std::filesystem::path& destination) {
    // libarchive checks every component of an absolute path for symbolic links, so the
    // folder's own path must be free of them.
    std::error_code error;
    const std::filesystem::path root = std::filesystem::canonical(destination, error);
    if (error) {
        return std::unexpected(Error(error.message()));
    }
    return unpack_into({.bytes = package, .fd = -1}, root);
}

std::expected<void, Error> unpack_bundle_file(
    int package, const std::filesystem::path& destination,
    const std::function<void(std::span<const std::uint8_t>)>& observe) {
    std::error_code error;
    const std::filesystem::path root = std::filesystem::canonical(destination, error);
    if (error) {
        return std::unexpected(Error(error.message()));
    }
    return unpack_into({.bytes = {}, .fd = package, .observe = &observe}, root);
}

std::expected<void, Error> unpack_bundle_here(int package) {
    return unpack_into({.bytes = {}, .fd = package}, {});
}

}  // namespace qel::update
