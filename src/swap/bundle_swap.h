#pragma once
// Putting an unpacked bundle in place of the installed one: the flushes, the exchange or the
// moves with put-back, and where the old bundle goes when it cannot be put back. The user's
// replacement (bundle_replace.cpp) and the swap helper's privileged install
// (helper_install.cpp) share it, so that both keep the same promises.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "shell/os/posix_fd.h"
#include "swap/replace_options.h"

namespace qel::update {

// The names of the temporary folders begin so.
inline constexpr std::string_view HOLDING_PREFIX = ".qel-ai-update-old-";
inline constexpr std::string_view NEW_BUNDLE_PREFIX = ".qel-ai-update-new-";

// Any thread. The operating system's message for `error`, an errno value.
Error os_error(int error);

// Any thread. Whether `error` says the caller lacks the rights for the operation.
bool is_permission_error(int error);

// Any thread. The names in the open folder `folder`, "." and ".." aside; none when it cannot
// be listed.
std::vector<std::string> list_folder(int folder);

// Any thread. Deletes the entry `name` of the folder `folder` and everything below it,
// read-only folders included, without following a symbolic link anywhere; a failure leaves
// what could not be deleted.
void remove_tree_at(int folder, const std::string& name);

// A fresh folder (mode 0700, a random name) made in an open folder and reached through it
// only, deleted with its content when it goes, unless kept. Any thread; one owner at a time.
class TempFolder {
public:
    // Makes it in `base`, a descriptor of the folder whose path is `base_path`.
    static std::expected<TempFolder, Error> create(int base, const std::filesystem::path& base_path,
                                                   std::string_view prefix);
    TempFolder(TempFolder&& other) noexcept = default;
    TempFolder& operator=(TempFolder&&) = delete;
    ~TempFolder();
    // The folder that holds it, and its name there.
    int base() const { return m_base.get(); }
    const std::string& name() const { return m_name; }
    // The folder itself (O_PATH).
    int fd() const { return m_folder.get(); }
    // Its path, for messages, and for the callers that may go by path.
    const std::filesystem::path& path() const { return m_path; }
    void keep() { m_name.clear(); }

private:
    TempFolder(shell::UniqueFd base, std::string name, shell::UniqueFd folder,
               std::filesystem::path path)
        : m_base(std::move(base)),
          m_name(std::move(name)),
          m_folder(std::move(folder)),
          m_path(std::move(path)) {}
    shell::UniqueFd m_base;
    std::string m_name;
    shell::UniqueFd m_folder;
    std::filesystem::path m_path;
};

// What a replacement works with: the bundle, named in the folder that holds it, a holding
// folder for the old bundle and the folder that holds the new one, both on the bundle's
// device. Every step goes through the descriptors, so renaming a folder above them after they
// were opened changes nothing of what the steps touch.
struct Replacement {
    shell::UniqueFd folder;        // the folder that holds the bundle
    std::string name;              // the bundle's name in it
    std::filesystem::path bundle;  // the bundle's path, for messages
    TempFolder holding;
    TempFolder fresh;
    // Where the old bundle waits while the new one is moved in.
    std::filesystem::path held() const;
};

// A place for an old bundle that could not be put back: a free name in an open folder.
struct RecoveryPlace {
    int folder;
    std::string name;
    std::filesystem::path path;
};

// Caller's thread; blocks on the disk. Makes the tree in `replacement.fresh` the bundle:
//
// 1. flushes the new tree's file system, so that no file of the new bundle can be empty or
//    short after a power cut once it is in place;
// 2. exchanges it with the bundle in one atomic rename; where the file system cannot exchange
//    (any refusal but a permission one), moves the bundle to held() and the new tree in, and
//    moves the old bundle back when the second move fails;
// 3. flushes the bundle's folder, so that the new entry itself is on disk.
//
// Returns 0, or the errno value of the flush or rename that failed. After a failure the old
// bundle is at the bundle path, or, when it could not be put back, at held(). A permission
// refusal of the exchange or of the first move is returned before anything has moved.
int put_in_place(const Replacement& replacement, const ReplaceOptions& options);

// Caller's thread. After `failure`: when the old bundle is neither at the bundle path nor
// gone, moves it to the first of `places` that is free, else keeps the holding folder that
// has it. Returns `failure`, or the message that says where the old bundle is.
Error recover(Replacement& replacement, const Error& failure,
              const std::vector<RecoveryPlace>& places, const ReplaceOptions& options);

// Any thread. Pure. The name of the previous bundle kept beside the bundle until the new
// version is committed: "qel-ai" gives "qel-ai.previous".
std::string previous_name(const std::filesystem::path& bundle);

// Caller's thread; blocks on the disk. After put_in_place succeeded: the old bundle, wherever
// the replacement left it, goes beside the bundle under previous_name(), in place of a previous
// bundle left there by an earlier update; the bundle's folder is flushed after. Returns 0, or
// the errno value of the step that failed (the old bundle then goes with the temporary
// folders).
int keep_previous(Replacement& replacement, const ReplaceOptions& options);

// Caller's thread; blocks on the disk. Puts the previous bundle back: the bundle `name` of the
// open folder `folder` and its previous_name() are exchanged in one atomic rename (where the
// file system cannot exchange, by three renames), the folder is flushed, and the bundle put
// aside, the version being rolled back, is deleted. Returns 0 or the errno value of the rename
// or flush that failed; a permission refusal comes before anything has moved.
int restore_previous(int folder, const std::string& name, const std::filesystem::path& bundle,
                     const ReplaceOptions& options);

// Any thread. "failed to install ... which was left at <path>": the beginning of the message
// that says where an old bundle was left.
inline constexpr std::string_view LEFT_AT_PREFIX =
    "failed to install the update and to restore the previous app, which was left at ";

}  // namespace qel::update
