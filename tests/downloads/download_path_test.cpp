// Naming of downloads: the file name taken from the web view's proposal, and the first free
// path in a real folder.

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/remove_tree.h"
#include "common/utf8.h"
#include "window/download_handler.h"

namespace fs = std::filesystem;
using qel::window::download_file_name;
using qel::window::unique_download_path;

namespace {

// A fresh folder under the system's temporary folder, removed with the fixture.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "qel-dl-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        m_path = pattern;
    }
    // Also empties folders a case locked.
    ~TempFolder() { qel::test::remove_tree(m_path); }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

void touch(const fs::path& path) {
    std::ofstream(path) << "x";
}

// What a folder holds before the name is chosen: "f:" a file, "d:" a folder, "l:<name>=<target>"
// a symbolic link.
void populate(const fs::path& folder, const std::vector<std::string>& entries) {
    for (const auto& entry : entries) {
        const std::string what = entry.substr(2);
        if (entry.starts_with("f:")) {
            touch(folder / what);
        } else if (entry.starts_with("d:")) {
            fs::create_directory(folder / what);
        } else if (entry.starts_with("l:")) {
            const auto eq = what.find('=');
            fs::create_symlink(what.substr(eq + 1), folder / what.substr(0, eq));
        }
    }
}

struct PathCase {
    const char* what;
    std::vector<std::string> present;
    std::string name;
    std::string expected;
};

TEST(UniqueDownloadPath, ChoosesTheFirstFreeName) {
    const std::vector<PathCase> cases = {
        {"free name", {}, "model.glb", "model.glb"},
        {"taken once", {"f:model.glb"}, "model.glb", "model (2).glb"},
        {"taken twice", {"f:model.glb", "f:model (2).glb"}, "model.glb", "model (3).glb"},
        {"gap filled", {"f:model.glb", "f:model (3).glb"}, "model.glb", "model (2).glb"},
        {"two digits",
         {"f:a.glb", "f:a (2).glb", "f:a (3).glb", "f:a (4).glb", "f:a (5).glb", "f:a (6).glb",
          "f:a (7).glb", "f:a (8).glb", "f:a (9).glb", "f:a (10).glb"},
         "a.glb",
         "a (11).glb"},
        {"two dots: split at the last", {"f:scene.tar.gz"}, "scene.tar.gz", "scene.tar (2).gz"},
        {"no dot", {"f:README"}, "README", "README (2)"},
        {"only a leading dot", {"f:.hidden"}, ".hidden", ".hidden (2)"},
        {"leading dot and an extension", {"f:.config.json"}, ".config.json", ".config (2).json"},
        {"trailing dot", {"f:notes."}, "notes.", "notes (2)."},
        {"default name", {"f:qel-rig.glb"}, "qel-rig.glb", "qel-rig (2).glb"},
        {"a folder with the name", {"d:model.glb"}, "model.glb", "model (2).glb"},
        {"a link to a file", {"f:real", "l:model.glb=real"}, "model.glb", "model (2).glb"},
        {"a link to a folder", {"d:real", "l:model.glb=real"}, "model.glb", "model (2).glb"},
        {"a dangling link is taken", {"l:model.glb=missing"}, "model.glb", "model (2).glb"},
        {"a dangling numbered link is taken",
         {"f:model.glb", "l:model (2).glb=missing"},
         "model.glb",
         "model (3).glb"},
        {"a link loop is taken", {"l:model.glb=model.glb"}, "model.glb", "model (2).glb"},
        {"unicode name", {"f:модель.glb"}, "модель.glb", "модель (2).glb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        populate(folder.path(), c.present);
        EXPECT_EQ(unique_download_path(folder.path(), c.name), folder.path() / c.expected);
    }
}

// Runs `command` and returns what it printed.
std::string output_of(const std::string& command) {
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
    std::string text;
    std::array<char, 256> buffer{};
    while (pipe && fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) {
        text += buffer.data();
    }
    return text;
}

// A folder the user may not search: checking "locked/model.glb" fails with a permission error
// rather than "no such file", and such a candidate counts as free even though the file is there.
TEST(UniqueDownloadPath, ACheckThatFailsCountsAsFree) {
    TempFolder root;
    fs::permissions(root.path(), fs::perms::all);  // others may reach "locked" but not enter it
    const auto locked = root.path() / "locked";
    fs::create_directory(locked);
    touch(locked / "model.glb");
    fs::permissions(locked, fs::perms::owner_all);

    fs::path chosen;
    if (geteuid() == 0) {
        // Root may read everything: ask again as an unprivileged user.
        chosen = output_of("setpriv --reuid=65534 --regid=65534 --clear-groups " PROBE_PATH " '" +
                           locked.string() + "' model.glb");
        if (!chosen.empty() && chosen.native().back() == '\n') {
            chosen = chosen.native().substr(0, chosen.native().size() - 1);
        }
    } else {
        fs::permissions(locked, fs::perms::none);
        chosen = unique_download_path(locked, "model.glb");
    }
    EXPECT_EQ(chosen, locked / "model.glb");
}

struct NameCase {
    const char* what;
    std::optional<fs::path> proposed;
    std::string expected;
};

TEST(DownloadFileName, UsesOnlyThePlainFinalComponent) {
    const std::vector<NameCase> cases = {
        {"ordinary", fs::path("/home/u/Downloads/model.glb"), "model.glb"},
        {"proposed folder ignored", fs::path("/tmp/elsewhere/model.glb"), "model.glb"},
        {"climbing out", fs::path("/home/u/Downloads/../../evil.glb"), "evil.glb"},
        {"bare relative climb", fs::path("../../evil.glb"), "evil.glb"},
        {"absolute", fs::path("/etc/passwd"), "passwd"},
        {"no proposal", std::nullopt, "qel-rig.glb"},
        {"empty", fs::path(""), "qel-rig.glb"},
        {"root", fs::path("/"), "qel-rig.glb"},
        {"folder only", fs::path("/home/u/Downloads/"), "qel-rig.glb"},
        {"dot", fs::path("/home/u/Downloads/."), "qel-rig.glb"},
        {"dot dot", fs::path("/home/u/Downloads/.."), "qel-rig.glb"},
        {"hidden name kept", fs::path("/d/.hidden"), ".hidden"},
        {"not UTF-8", fs::path("/d/caf\xE9 \xFF.glb"), "caf\uFFFD \uFFFD.glb"},
        {"valid UTF-8 kept", fs::path("/d/модель 🦴.glb"), "модель 🦴.glb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(download_file_name(c.proposed), c.expected);
    }
}

TEST(RepairUtf8, ReplacesEachMaximalIllFormedSubpart) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain ascii", "plain ascii"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "é€😀"},
        {"a\x80z", "a\uFFFDz"},                            // lone continuation byte
        {"\xFF\xFE", "\uFFFD\uFFFD"},                      // bytes never used in UTF-8
        {"\xC0\x80", "\uFFFD\uFFFD"},                      // overlong NUL
        {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},            // overlong three-byte form
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xE2\x82z", "\uFFFDz"},                          // truncated sequence, then ASCII
        {"\xF0\x9F\x98", "\uFFFD"},                        // truncated at the end
        {"\xE2\x82\xC3\xA9", "\uFFFDé"},                   // truncated, then a valid sequence
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        EXPECT_EQ(qel::utf8::decode_lossy(bytes), text);
    }
}

}  // namespace
