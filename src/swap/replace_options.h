#pragma once
// How a replacement of the bundle may be steered: where its temporary folders go, how the
// privileged step is run, and the hooks through which tests make a given rename or flush fail.
// Both the user's replacement and the swap helper's take these options.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "common/error.h"

namespace qel::update {

// How a program that was run ended.
struct ProgramEnd {
    // The exit status, or -1 when a signal ended the program.
    int exit_status = -1;
    // Standard output, when captured.
    std::string output;
    // Standard error, when captured (CaptureWithErrors).
    std::string errors;
};

// The renames of a replacement, in the order they may happen.
enum class RenameStep {
    Swap,             // the new-bundle folder and the bundle exchanged in one step
    MoveAside,        // the bundle to "current_app" in the holding folder
    MoveIn,           // the new-bundle folder to the bundle path
    PutBack,          // "current_app" back to the bundle path after a failed MoveIn
    Recover,          // "current_app" to its recovery name, beside the bundle or in the home folder
    KeepPrevious,     // the old bundle to its previous name beside the bundle
    RestorePrevious,  // the previous bundle and the bundle exchanged back
};

// The flushes of a replacement, in the order they happen.
enum class FlushStep {
    NewTree,       // the new bundle's file system, before the exchange or the moves
    BundleFolder,  // the folder that holds the bundle, after them
};

// What the swap helper verifies before a privileged replacement: the manifest's `signature`
// (base64 of the .minisig file) and the announced version, which the signature's trusted
// comment must name.
struct PackageSignature {
    std::string signature_text;
    std::string version;
};

// Runs `command` with administrator rights, the descriptor `input` (-1: none) as its standard
// input, and waits for it:
// the command's exit status and standard output, or why it could not be run (dismissed,
// refused, no pkexec).
using PrivilegedRunner = std::function<std::expected<ProgramEnd, Error>(
    const std::vector<std::string>& command, int input)>;

struct ReplaceOptions {
    // The preferred base for the temporary folders, used when it is on the bundle's device.
    // Default: TMPDIR, else /tmp.
    std::optional<std::filesystem::path> temp_dir;
    // Where the old bundle goes when it can neither be put back nor be kept beside the bundle.
    // Default: HOME, else the user database's home folder.
    std::optional<std::filesystem::path> home_dir;
    // The swap helper that does the privileged replacement. Default: "qel-ai-swap" in the
    // bundle, which is as safe as the bundle: the helper refuses a bundle that others than its
    // owner and root may change.
    std::optional<std::filesystem::path> swap_helper;
    // Runs the swap helper as administrator and waits for it. Default: run_as_administrator
    // (pkexec) on the calling thread; the password dialog is polkit's own.
    PrivilegedRunner run_privileged;
    // What the swap helper checks the package against. install_bundle sets it; without it a
    // replacement that needs administrator rights fails.
    std::optional<PackageSignature> signature;
    // Called before each rename. A returned error makes that rename fail with it instead of
    // being made: the file system cannot be asked to fail a given rename, and tests must.
    std::function<std::error_code(RenameStep, const std::filesystem::path& from,
                                  const std::filesystem::path& to)>
        before_rename;
    // Called before each flush, as before_rename is before each rename.
    std::function<std::error_code(FlushStep, const std::filesystem::path&)> before_flush;
};

// The message when the privileged replacement was refused or failed.
inline constexpr const char* PRIVILEGED_FAILURE = "Failed to move the new app into place";

// Any thread. Pure. "Example.app" gives "Example (previous version).app".
std::string recovery_name(const std::filesystem::path& bundle);

}  // namespace qel::update
