#pragma once
// The system opener facility: the user's default applications and file manager.

#include <expected>
#include <filesystem>
#include <string_view>

#include "common/error.h"
#include "shell/application.h"

namespace qel::shell {

class Opener : public Facility {
public:
    std::string_view name() const override { return "opener"; }
    std::expected<void, Error> initialise(const AppHandle& app) override;
    // Any thread. Opens the URL with the user's default handler.
    std::expected<void, Error> open_url(std::string_view url);
    // Main thread (the answer arrives on the main loop). Reveals the file (canonical path)
    // through org.freedesktop.FileManager1 ShowItems on the session bus without waiting for
    // the file manager; when that call fails, opens the file's folder instead.
    std::expected<void, Error> reveal(const std::filesystem::path& file);
};

}  // namespace qel::shell
