// The bundle index reader, on any text. Property: an index that is taken lists only plain
// relative paths, each once, every one below a folder listed before it, and every file with a
// size and a 64-digit lower-case SHA-256.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "update/signature/bundle_index.h"

namespace {

// Aborting is what makes the fuzzer report the current input as a finding; a plain return would
// count it as handled.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "index property broken: %s\n", what.c_str());
    std::abort();
}

bool plain(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.back() == '/') {
        return false;
    }
    // Walks the parts between slashes; the min turns "no further slash" into the end of the path.
    // For "a/b" the parts are "a" (at 0) and "b" (at 2), then at becomes 4, past the size of 3,
    // and the loop ends. "a//b" fails on the empty part at 2.
    for (std::size_t at = 0; at <= path.size();) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        const std::string_view part = path.substr(at, slash - at);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        at = slash + 1;
    }
    // A NUL would cut the path short wherever it is used as a C string.
    return path.find('\0') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto index = qel::update::read_bundle_index(text);
    if (!index) {
        if (index.error().message.empty()) {
            fail("a refusal without a reason");
        }
        return 0;
    }
    std::set<std::string> seen;
    std::set<std::string> folders;
    for (const qel::update::IndexEntry& entry : index->entries) {
        if (!plain(entry.path)) {
            fail("a path that is not plain: " + entry.path);
        }
        if (!seen.insert(entry.path).second) {
            fail("a path twice: " + entry.path);
        }
        const std::size_t slash = entry.path.rfind('/');
        // Checking the direct parent is enough: for "a/b/c" it is "a/b", whose own entry already
        // had to follow "a". A parent listed as a file or link fails too, since only folders enter
        // this set.
        if (slash != std::string::npos && !folders.contains(entry.path.substr(0, slash))) {
            fail("an entry before its folder: " + entry.path);
        }
        using Kind = qel::update::IndexEntry::Kind;
        if (entry.kind == Kind::Folder) {
            folders.insert(entry.path);
        }
        // Rules out the setuid, setgid and sticky bits; a link's mode is not checked.
        if (entry.kind != Kind::Link && entry.mode > 0777) {
            fail("a mode beyond the permission bits: " + entry.path);
        }
        if (entry.kind == Kind::File &&
            (entry.sha256.size() != 64 ||
             entry.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)) {
            fail("a file without its SHA-256: " + entry.path);
        }
        if (entry.kind == Kind::Link && entry.target.empty()) {
            fail("a link without a target: " + entry.path);
        }
    }
    return 0;
}
