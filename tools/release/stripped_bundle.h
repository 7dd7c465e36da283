#pragma once
// The bundle as the package holds it: a copy in which every executable and shared object that
// carries debug information is stripped of it (binutils' objcopy), the debug information going
// to a file of its own beside the release, named by the GNU build-id as a debugger looks it
// up: <debug folder>/.build-id/<first two hex digits>/<the rest>.debug. The stripped file
// keeps its build-id and gets a .gnu_debuglink naming that file. The maker's folder is never
// written; the copy links the files it leaves as they are.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "swap/bundle_swap.h"

namespace qel::release {

// The folder beside the package that holds the debug files, in gdb's debug-file-directory
// layout.
inline constexpr std::string_view DEBUG_FOLDER = "debug";

// One file that the copy holds stripped.
struct StrippedFile {
    std::string path;                  // inside the bundle
    std::uint64_t size = 0;            // as the bundle holds it
    std::uint64_t stripped_size = 0;   // as the package holds it
    std::filesystem::path debug_file;  // <debug folder>/.build-id/xx/<rest>.debug
};

// A stripped copy of a bundle, in a folder of its own that goes, with everything in it, when
// the copy goes. One owner at a time.
class StrippedBundle {
public:
    // Main thread (it waits for objcopy). Copies the bundle `folder` (or the one a link leads
    // to) into a new folder in `work`: folders with their modes, links as links, files linked
    // (copied where the file system cannot link); every ELF executable and shared object with
    // debug information stripped into a new file of the same mode, with its debug file made
    // beside it, to be published into `debug_folder` (on the file system of `work`). An ELF
    // file without debug information, and any other file, is left as it is. Fails when an ELF
    // file with debug information carries no build-id (a crash in it could never be matched to
    // its debug file), naming it, and when objcopy fails, with what it said.
    static std::expected<StrippedBundle, Error> create(const std::filesystem::path& folder,
                                                       const std::filesystem::path& work,
                                                       const std::filesystem::path& debug_folder);
    StrippedBundle(StrippedBundle&&) noexcept = default;
    StrippedBundle& operator=(StrippedBundle&&) = delete;

    // Any thread. The stripped copy, to package, as a bundle folder.
    const std::filesystem::path& folder() const { return m_folder; }
    // Any thread. The files it holds stripped, in the order of their paths.
    const std::vector<StrippedFile>& stripped() const { return m_stripped; }

    // Any thread. Moves the debug files into the debug folder, making its folders where
    // missing; one already there for a build-id is replaced (the same build, the same
    // information). Called once the package is written, so that a refused bundle leaves none.
    std::expected<void, Error> publish_debug_files();

private:
    StrippedBundle(update::TempFolder scratch, std::filesystem::path folder)
        : m_scratch(std::move(scratch)), m_folder(std::move(folder)) {}

    update::TempFolder m_scratch;
    std::filesystem::path m_folder;
    std::vector<StrippedFile> m_stripped;
    // Each debug file made in the scratch folder, by where it goes.
    std::map<std::filesystem::path, std::filesystem::path> m_debug_files;
};

}  // namespace qel::release
