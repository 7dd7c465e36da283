// Unpacks arbitrary packages into a fresh folder and checks, after every input and whether
// the unpack succeeded or not, that nothing was written outside it and that nothing below it
// is a special file or carries a set-ID bit.
//
// Input: a gzip stream is used as it is. Anything else is taken as a tar archive: the header
// checksums are set right (so that a changed header is read instead of refused) and the whole
// is gzip-compressed, which the package format requires.
//
// The same package read from a file, as an install reads a download, gets the same verdict and
// passes every byte of the file, in order and once, to the signature check that watches it.
//
// The folders: a sandbox folder made for each input holds `dest` (unpacked into) and `outside` (a
// file and a folder that must stay exactly as they are). A write that escaped `dest` lands beside
// it or in `outside`, or leaves a hard link whose other names are not below `dest`. The working
// folder must not change either (libarchive changes it to reach very long paths, which other
// threads would see).

#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "swap/bundle_unpack.h"

namespace fs = std::filesystem;

namespace {

using qel::fuzz::gzip;

constexpr std::string_view OUTSIDE_TEXT = "outside\n";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "unpack property broken: %s\n", what.c_str());
    std::abort();
}

struct Sandbox {
    fs::path working_folder;
    fs::path root;
    fs::path dest;
    fs::path outside;
};

// A new sandbox for each input. libFuzzer ends without running exit handlers, so a sandbox
// that outlived the input would stay behind; after a finding it does, to be looked at.
Sandbox make_sandbox() {
    static const fs::path working_folder = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "qel-unpack-fuzz.XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail("no sandbox folder: " + std::string(std::strerror(errno)));
    }
    Sandbox box{working_folder, fs::canonical(pattern), {}, {}};
    box.dest = box.root / "dest";
    box.outside = box.root / "outside";
    fs::create_directories(box.outside / "dir");
    fs::create_directory(box.dest);
    std::ofstream(box.outside / "file") << OUTSIDE_TEXT;
    ::chmod((box.outside / "file").c_str(), 0644);
    ::chmod((box.outside / "dir").c_str(), 0755);
    return box;
}

// Sets the checksum of each header that the sizes lead to; stops at the first block that
// cannot be a header.
void fix_tar_checksums(std::string& tar) {
    std::size_t at = 0;
    while (at + 512 <= tar.size()) {
        char* header = tar.data() + at;
        if (std::all_of(header, header + 512, [](char c) { return c == '\0'; })) {
            return;
        }
        std::memset(header + 148, ' ', 8);
        unsigned sum = 0;
        for (std::size_t i = 0; i < 512; ++i) {
            sum += static_cast<unsigned char>(header[i]);
        }
        std::snprintf(header + 148, 8, "%06o", sum);
        header[155] = ' ';

        std::uint64_t size = 0;
        if ((static_cast<unsigned char>(header[124]) & 0x80) != 0) {
            for (std::size_t i = 128; i < 136; ++i) {  // base-256: the low eight bytes
                size = (size << 8) | static_cast<unsigned char>(header[i]);
            }
        } else {
            for (std::size_t i = 124; i < 136 && header[i] >= '0' && header[i] <= '7'; ++i) {
                size = size * 8 + static_cast<unsigned>(header[i] - '0');
            }
        }
        if (size > tar.size()) {
            return;
        }
        at += 512 + (size + 511) / 512 * 512;
    }
}

struct stat lstat_or_fail(const fs::path& path) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) {
        fail("cannot lstat " + path.native() + ": " + std::strerror(errno));
    }
    return info;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        fail("cannot list " + folder.native() + ": " + std::strerror(errno));
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.insert(name);
        }
    }
    ::closedir(dir);
    return names;
}

// For each regular file below `dest`: its link count and the names found for it there.
struct Names {
    nlink_t links = 0;
    nlink_t found = 0;
};

// Checks one entry below `dest` and everything below it. Folders are opened up for the owner
// afterwards, so that the walk and the clean-up reach everything whoever runs the fuzzer.
void check_tree(const fs::path& path, std::map<ino_t, Names>& files) {
    const struct stat info = lstat_or_fail(path);
    if ((info.st_mode & (S_ISUID | S_ISGID)) != 0) {
        fail("a set-ID bit on " + path.native());
    }
    if (S_ISLNK(info.st_mode)) {
        return;
    }
    if (S_ISREG(info.st_mode)) {
        Names& names = files[info.st_ino];
        names.links = info.st_nlink;
        ++names.found;
        return;
    }
    if (!S_ISDIR(info.st_mode)) {
        fail("a special file at " + path.native());
    }
    ::chmod(path.c_str(), (info.st_mode & 07777) | S_IRWXU);
    for (const std::string& name : names_in(path)) {
        check_tree(path / name, files);
    }
}

void check_and_clean(const Sandbox& box) {
    if (fs::current_path() != box.working_folder) {
        fail("the working folder changed");
    }
    if (names_in(box.root) != std::set<std::string>{"dest", "outside"}) {
        fail("something was written beside the destination");
    }
    if (names_in(box.outside) != std::set<std::string>{"dir", "file"} ||
        !names_in(box.outside / "dir").empty()) {
        fail("something was written into the outside folder");
    }
    const struct stat file = lstat_or_fail(box.outside / "file");
    const struct stat dir = lstat_or_fail(box.outside / "dir");
    if (!S_ISREG(file.st_mode) || (file.st_mode & 07777) != 0644 || file.st_nlink != 1 ||
        file.st_size != static_cast<off_t>(OUTSIDE_TEXT.size()) || !S_ISDIR(dir.st_mode) ||
        (dir.st_mode & 07777) != 0755) {
        fail("the outside file or folder changed");
    }
    std::ifstream in(box.outside / "file");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text != OUTSIDE_TEXT) {
        fail("the outside file's content changed");
    }

    // Every name of a hard-linked file must be below the destination.
    if (!S_ISDIR(lstat_or_fail(box.dest).st_mode)) {
        fail("the destination is no longer a folder");
    }
    std::map<ino_t, Names> files;
    check_tree(box.dest, files);
    for (const auto& [inode, names] : files) {
        if (names.found != names.links) {
            fail("a file below the destination has a name outside it (inode " +
                 std::to_string(inode) + ")");
        }
    }
    fs::remove_all(box.root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Sandbox box = make_sandbox();

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::uint8_t> package;
    if (input.starts_with("\x1f\x8b")) {
        package.assign(data, data + size);
    } else {
        std::string tar(input);
        fix_tar_checksums(tar);
        package = gzip(qel::fuzz::bytes_of(tar));
    }
    const auto result = qel::update::unpack_bundle(package, box.dest);
    if (!result && result.error().message.empty()) {
        fail("a refusal without a reason");
    }
    check_and_clean(box);

    const Sandbox again = make_sandbox();
    const int file = ::memfd_create("package", MFD_CLOEXEC);
    if (file < 0 ||
        ::write(file, package.data(), package.size()) != static_cast<ssize_t>(package.size()) ||
        ::lseek(file, 0, SEEK_SET) != 0) {
        fail("memfd");
    }
    std::vector<std::uint8_t> observed;
    const auto from_file =
        qel::update::unpack_bundle_file(file, again.dest, [&](std::span<const std::uint8_t> bytes) {
            observed.insert(observed.end(), bytes.begin(), bytes.end());
        });
    ::close(file);
    if (from_file.has_value() != result.has_value()) {
        fail("a file and the same bytes in memory unpack otherwise");
    }
    if (from_file && observed != package) {
        fail("the bytes read from the file are not the package's, once and in order");
    }
    check_and_clean(again);
    return 0;
}
