/*
 * Cuts text at each LF by shrinking a view from the front, without copying characters.
 */
#include "common/lines.h"

namespace qel {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        // Without an LF the rest is consumed whole; npos + 1 would wrap to 0 and the loop would
        // not end.
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    }
    return lines;
}

}  // namespace qel
