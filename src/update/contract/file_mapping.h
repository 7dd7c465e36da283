#pragma once
// A whole open file mapped read-only: how a package kept in a file is handed to the signature
// that covers the package itself rather than its hash, without reading it into memory.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "common/error.h"

namespace qel::update {

class FileMapping {
public:
    // Any thread. The file's bytes as they are now, from offset 0 to its size.
    static std::expected<FileMapping, Error> map(int file);

    FileMapping(FileMapping&& other) noexcept;
    FileMapping& operator=(FileMapping&&) = delete;
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;
    ~FileMapping();

    // The owner's thread. The bytes; empty for an empty file.
    std::span<const std::uint8_t> bytes() const;

private:
    FileMapping() = default;
    void* m_data = nullptr;
    std::size_t m_size = 0;
};

}  // namespace qel::update
