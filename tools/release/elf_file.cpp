/*
 * Tells from a file's raw bytes whether it is a loadable ELF file, whether it has debug sections
 * and what its build-id is. read_elf_file opens the file, takes its size once and fetches each
 * piece through read_at, which checks the range against that size before it allocates. Fields then
 * decodes the numbers, since the file's byte order may differ from the host's. The steps build on
 * each other: the identification bytes give class and byte order, the header gives the section
 * table, and the table gives the names and the notes that build_id_note searches.
 */
#include "release/elf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "shell/os/posix_fd.h"

namespace qel::release {
namespace {

constexpr unsigned char ELF_MAGIC[] = {0x7f, 'E', 'L', 'F'};
constexpr unsigned ELFCLASS32 = 1, ELFCLASS64 = 2;
constexpr unsigned ELFDATA2LSB = 1, ELFDATA2MSB = 2;
constexpr unsigned ET_EXEC = 2, ET_DYN = 3;
constexpr std::uint32_t SHT_NOTE = 7;
constexpr std::uint32_t NT_GNU_BUILD_ID = 3;
constexpr std::uint16_t SHN_XINDEX = 0xffff;
// Notes are small; a larger "note" section is no note this reader needs to look into.
constexpr std::uint64_t MAX_NOTE_SECTION = 1 << 20;

// The parts of a section header that are read here.
struct Section {
    // Where the name starts within the names section, in bytes; read_elf_file looks the text up
    // later.
    std::uint32_t name = 0;
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t link = 0;
};

// Reads integers of the file's byte order from its bytes.
class Fields {
public:
    explicit Fields(bool big_endian) : m_big_endian(big_endian) {}

    // Folds the bytes in from the most significant down, so the host's own byte order plays no
    // part. In a little-endian file the bytes 34 12, read with width 2, are taken at index 1 and
    // then 0 and give 0x1234. The caller must have checked that at + width lies within `bytes`.
    std::uint64_t read(std::string_view bytes, std::size_t at, std::size_t width) const {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const auto byte =
                static_cast<unsigned char>(bytes[at + (m_big_endian ? i : width - 1 - i)]);
            value = (value << 8) | byte;
        }
        return value;
    }

private:
    bool m_big_endian;
};

// `size` bytes at `offset`, or none when the file ends before them.
std::expected<std::optional<std::string>, Error> read_at(int fd, const std::filesystem::path& path,
                                                         std::uint64_t offset, std::uint64_t size,
                                                         std::uint64_t file_size) {
    // Subtracting, instead of adding offset and size, keeps a huge value from wrapping round to a
    // small sum that would pass.
    if (offset > file_size || size > file_size - offset) {
        return std::nullopt;
    }
    std::string bytes(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count =
            ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return std::unexpected(
                Error("cannot read " + path.string() + ": " + std::strerror(errno)));
        }
        // The file became shorter after its size was taken; without this the loop would never end.
        if (count == 0) {
            return std::nullopt;
        }
        done += static_cast<std::size_t>(count);
    }
    return bytes;
}

std::string hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        // A plain char may be signed, and a negative value would index before DIGITS.
        const auto byte = static_cast<unsigned char>(c);
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 0xf];
    }
    return text;
}

// The GNU build-id among the notes of one note section, or empty.
std::string build_id_note(std::string_view notes, const Fields& fields) {
    std::size_t at = 0;
    // Name and descriptor are each padded to a multiple of 4: a size of 4 stays 4, 5 becomes 8.
    const auto aligned = [](std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; };
    while (notes.size() - at >= 12) {
        const std::uint64_t name_size = fields.read(notes, at, 4);
        const std::uint64_t desc_size = fields.read(notes, at + 4, 4);
        const std::uint64_t type = fields.read(notes, at + 8, 4);
        const std::uint64_t name_at = at + 12;
        const std::uint64_t desc_at = name_at + aligned(name_size);
        // A "GNU" note at 0 with a 20-byte id has its name at 12, its descriptor at 16 and the
        // next note at 36. The sizes are 32-bit values added in 64 bits, so these sums cannot
        // wrap.
        if (desc_at > notes.size() || desc_size > notes.size() - desc_at) {
            return {};
        }
        if (type == NT_GNU_BUILD_ID &&
            notes.substr(name_at, name_size) == std::string_view("GNU\0", 4)) {
            return hex(notes.substr(desc_at, desc_size));
        }
        at = desc_at + aligned(desc_size);
        // The last descriptor's padding may lead past the end, and the subtraction in the loop's
        // condition needs `at` to stay within the notes.
        if (at > notes.size()) {
            return {};
        }
    }
    return {};
}

}  // namespace

std::expected<std::optional<ElfFile>, Error> read_elf_file(const std::filesystem::path& path) {
    // O_NOFOLLOW makes a symbolic link as the last part of `path` an error instead of reading its
    // target.
    const shell::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        return std::unexpected(Error("cannot read " + path.string() + ": " + std::strerror(errno)));
    }
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    auto ident = read_at(fd.get(), path, 0, 16, file_size);
    if (!ident) {
        return std::unexpected(ident.error());
    }
    if (!*ident || std::memcmp((*ident)->data(), ELF_MAGIC, sizeof ELF_MAGIC) != 0) {
        return std::nullopt;
    }
    const unsigned elf_class = static_cast<unsigned char>((**ident)[4]);
    const unsigned data = static_cast<unsigned char>((**ident)[5]);
    if ((elf_class != ELFCLASS32 && elf_class != ELFCLASS64) ||
        (data != ELFDATA2LSB && data != ELFDATA2MSB)) {
        return std::nullopt;
    }
    const bool wide = elf_class == ELFCLASS64;
    const Fields fields(data == ELFDATA2MSB);
    // The header's fields that are read, at their offsets in either class.
    auto header = read_at(fd.get(), path, 0, wide ? 64 : 52, file_size);
    if (!header) {
        return std::unexpected(header.error());
    }
    if (!*header) {
        return std::nullopt;
    }
    const std::string_view h = **header;
    const auto type = fields.read(h, 16, 2);
    const std::uint64_t section_offset = wide ? fields.read(h, 40, 8) : fields.read(h, 32, 4);
    const std::uint64_t entry_size = fields.read(h, wide ? 58 : 46, 2);
    std::uint64_t count = fields.read(h, wide ? 60 : 48, 2);
    std::uint64_t names_index = fields.read(h, wide ? 62 : 50, 2);

    ElfFile elf;
    elf.loadable = type == ET_EXEC || type == ET_DYN;
    if (section_offset == 0) {
        return elf;  // no section headers, so no debug sections to strip
    }
    // Larger entries are accepted and stepped over by their stated size; smaller ones would let
    // section_at read past the entry.
    if (entry_size < (wide ? 64u : 40u)) {
        return std::nullopt;
    }
    const auto section_at = [&](std::string_view bytes, std::size_t at) {
        return Section{
            .name = static_cast<std::uint32_t>(fields.read(bytes, at, 4)),
            .type = static_cast<std::uint32_t>(fields.read(bytes, at + 4, 4)),
            .offset = wide ? fields.read(bytes, at + 24, 8) : fields.read(bytes, at + 16, 4),
            .size = wide ? fields.read(bytes, at + 32, 8) : fields.read(bytes, at + 20, 4),
            .link = static_cast<std::uint32_t>(fields.read(bytes, at + 40 - (wide ? 0 : 16), 4)),
        };
    };
    // With more sections than the header's fields hold, the first section header holds the
    // count and the index of the names' section.
    auto first = read_at(fd.get(), path, section_offset, entry_size, file_size);
    if (!first) {
        return std::unexpected(first.error());
    }
    if (!*first) {
        return std::nullopt;
    }
    const Section zero = section_at(**first, 0);
    if (count == 0) {
        count = zero.size;
    }
    if (names_index == SHN_XINDEX) {
        names_index = zero.link;
    }
    // Bounding count by the file's size also keeps count * entry_size from overflowing: with
    // 64-byte entries, a file of 6400 bytes passes with at most 100 sections.
    if (count == 0 || names_index >= count || count > file_size / entry_size) {
        return std::nullopt;
    }
    auto table = read_at(fd.get(), path, section_offset, count * entry_size, file_size);
    if (!table) {
        return std::unexpected(table.error());
    }
    if (!*table) {
        return std::nullopt;
    }
    std::vector<Section> sections;
    for (std::uint64_t i = 0; i < count; ++i) {
        sections.push_back(section_at(**table, i * entry_size));
    }
    const Section& names_section = sections[names_index];
    auto names = read_at(fd.get(), path, names_section.offset, names_section.size, file_size);
    if (!names) {
        return std::unexpected(names.error());
    }
    if (!*names) {
        return std::nullopt;
    }
    for (const Section& section : sections) {
        const std::string_view all = **names;
        if (section.name >= all.size()) {
            continue;
        }
        // Without a closing zero byte, find gives npos and substr stops at the end of the names.
        const std::string_view name =
            all.substr(section.name, all.find('\0', section.name) - section.name);
        if (name.starts_with(".debug_") || name.starts_with(".zdebug_")) {
            elf.has_debug_info = true;
        }
        if (section.type == SHT_NOTE && elf.build_id.empty() && section.size <= MAX_NOTE_SECTION) {
            auto notes = read_at(fd.get(), path, section.offset, section.size, file_size);
            if (!notes) {
                return std::unexpected(notes.error());
            }
            // A note section that reaches past the file's end is passed over, and what was found
            // so far stands.
            if (*notes) {
                elf.build_id = build_id_note(**notes, fields);
            }
        }
    }
    return elf;
}

}  // namespace qel::release
