#pragma once
// The web views' shared context: the network session, the local page scheme and downloads.
// Internal to the window shell.

#include <expected>

#include "common/error.h"
#include "shell/app_core.h"

namespace qel::shell {

// The local page scheme; SPLASH_URL and the navigation policy name it.
inline constexpr const char* LOCAL_SCHEME = "qel";
// The one host the local page scheme serves.
inline constexpr const char* LOCAL_HOST = "localhost";

// Main thread, after GTK has been initialised. Creates the web context and network session
// of `core`, serves the application's pages on the local page scheme and routes downloads to
// the windows' handlers.
std::expected<void, Error> set_up_web_context(detail::AppCore& core);

}  // namespace qel::shell
