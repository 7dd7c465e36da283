/*
 * Maps an open file read-only and lends its bytes as a span, valid only while the FileMapping that
 * owns the mapping lives.
 */
#include "update/contract/file_mapping.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace qel::update {

std::expected<FileMapping, Error> FileMapping::map(int file) {
    // Reads errno when called, so no other call may come between the failure and this.
    auto failed = [] {
        return std::unexpected(
            Error("The update file could not be read", std::generic_category().message(errno)));
    };
    struct stat status{};
    if (::fstat(file, &status) != 0) {
        return failed();
    }
    FileMapping mapping;
    // An empty file cannot be mapped, and has nothing to map.
    if (status.st_size == 0) {
        return mapping;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file, 0);
    if (data == MAP_FAILED) {
        return failed();
    }
    // Set only once mmap has succeeded, so the destructor never gets MAP_FAILED to unmap.
    mapping.m_data = data;
    mapping.m_size = size;
    return mapping;
}

// The source is left null and 0, so the pages are unmapped once, by the new owner.
FileMapping::FileMapping(FileMapping&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)) {}

FileMapping::~FileMapping() {
    if (m_data) {
        ::munmap(m_data, m_size);
    }
}

std::span<const std::uint8_t> FileMapping::bytes() const {
    return {static_cast<const std::uint8_t*>(m_data), m_size};
}

}  // namespace qel::update
