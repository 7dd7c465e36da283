#pragma once
// Small files of the update task in the data folder, private to the user (0600) and always
// whole: a reader sees the old content or the new, never a part.

#include <expected>
#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace qel::update {

enum class ExistingFile {
    Replace,  // the new content replaces what is there
    Keep,     // a file that is there already stays; the new content is dropped
};

// Any thread. Writes `text` to a new private file beside `file`, then renames it over `file`
// (Replace) or links it there only if no file is there (Keep). A file left half-written by a
// failure is removed. With Keep, a file already there is no failure.
std::expected<void, Error> write_private_file(const std::filesystem::path& file,
                                              std::string_view text, ExistingFile existing);

}  // namespace qel::update
