#pragma once
// Data compiled into the program by the build (see qel_embed_asset).

#include <cstddef>
#include <cstdint>

namespace qel::config::embedded {

// The splash page, Brotli-compressed.
extern const std::uint8_t index_html[];
extern const std::size_t index_html_size;

// The default window icon: 32 x 32 pixels, RGBA, 8 bits per channel.
extern const std::uint8_t window_icon_rgba[];
extern const std::size_t window_icon_rgba_size;

}  // namespace qel::config::embedded
