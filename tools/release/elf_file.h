#pragma once
// What the release tool needs to know of an ELF file before it strips it: whether it is a
// program or a shared library, whether it carries debug information, and its GNU build-id, by
// which a debugger finds the debug information once it has been split off.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace qel::release {

struct ElfFile {
    // An executable or a shared object (ET_EXEC, ET_DYN; a position-independent executable
    // is the latter): what a stripped copy can stand in for. Object files and core dumps are
    // not.
    bool loadable = false;
    // A section named .debug_* or .zdebug_* (DWARF, possibly compressed).
    bool has_debug_info = false;
    // The GNU build-id note's bytes in lower-case hex; empty when there is none.
    std::string build_id;
};

// Any thread. Reads the ELF header, the section headers and the notes of the file at `path`,
// either class and byte order. None when the file is not ELF: it does not begin with the ELF
// magic, or its headers do not hold together (a data file that happens to begin so, or one
// cut short, is left as it is). Fails only when the file cannot be read.
std::expected<std::optional<ElfFile>, Error> read_elf_file(const std::filesystem::path& path);

}  // namespace qel::release
