#pragma once
// Splitting text into lines, as both the backend's output and minisign's files are read.

#include <string_view>
#include <vector>

namespace qel {

// Any thread. The lines of `text`: each ends at LF, removed with a CR right before it; a final
// piece without LF is a line, an empty final piece is not. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace qel
