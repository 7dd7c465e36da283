#pragma once
// Unpacking an update package into the folder that becomes the new bundle.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>

#include "common/error.h"

namespace qel::update {

// Caller's thread; blocks while it writes. Unpacks `package`, a gzip-compressed tar archive
// (ustar, GNU or pax), into `destination`, an existing folder that only this process writes.
//
// Every entry's first path component (the bundle's folder as packaged) is dropped; the rest is
// placed below `destination`. Folders, regular files, symbolic links and hard links keep the
// archive's permission bits, without set-user-ID and set-group-ID. Nothing is ever written
// outside `destination`: an entry with a ".." component or an absolute path, one that would be
// reached through a symbolic link, a hard link to anything outside, a device node, a FIFO or a
// socket fails the whole unpack. A symbolic link whose target lies outside is itself unpacked.
//
// Fails with the archive reader's or the operating system's message; whatever was unpacked
// before the failure stays in `destination` for the caller to remove.
std::expected<void, Error> unpack_bundle(std::span<const std::uint8_t> package,
                                         const std::filesystem::path& destination);

// Caller's thread; blocks while it reads and writes. As unpack_bundle, from the package file
// `package` (read from its current offset, never whole into memory) into `destination`; every
// byte of the file passes `observe` once as it is read, to the file's end, so that a
// signature check fed by it covers what was unpacked.
std::expected<void, Error> unpack_bundle_file(
    int package, const std::filesystem::path& destination,
    const std::function<void(std::span<const std::uint8_t>)>& observe);

// Caller's thread, in a process whose other threads do not use the working folder; blocks
// while it writes. As unpack_bundle, from the package file `package` (read from its current
// offset) into the process's working folder, every entry named relative to it: what it writes
// is the folder that the working folder was set to (fchdir), whatever is renamed above it.
std::expected<void, Error> unpack_bundle_here(int package);

}  // namespace qel::update
