#pragma once
// Putting an unpacked bundle in place of the installed one: the flushes, the exchange or the
// moves with put-back, and where the old bundle goes when it cannot be put back. The user's
// replacement (bundle_replace.cpp) and the swap helper's privileged install
// (helper_install.cpp) share it, so that both keep the same promises.

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "update/bundle/bundle_replace.h"

namespace qel::update {

// The names of the temporary folders begin so.
inline constexpr std::string_view HOLDING_PREFIX = ".qel-ai-update-old-";
inline constexpr std::string_view NEW_BUNDLE_PREFIX = ".qel-ai-update-new-";

// Any thread. The operating system's message for `error`, an errno value.
Error os_error(int error);

// Any thread. Whether `error` says the caller lacks the rights for the operation.
bool is_permission_error(int error);

// Any thread. Deletes `path` and everything below it, read-only folders included; a failure
// leaves what could not be deleted.
void remove_tree(const std::filesystem::path& path);

// A fresh folder (mode 0700, made by mkdtemp), deleted with its content when it goes, unless
// kept. Any thread; one owner at a time.
class TempFolder {
public:
    static std::expected<TempFolder, Error> create(const std::filesystem::path& base,
                                                   std::string_view prefix);
    TempFolder(TempFolder&& other) noexcept;
    TempFolder& operator=(TempFolder&&) = delete;
    ~TempFolder();
    const std::filesystem::path& path() const { return m_path; }
    void keep() { m_path.clear(); }

private:
    explicit TempFolder(std::filesystem::path path) : m_path(std::move(path)) {}
    std::filesystem::path m_path;
};

// What a replacement works with: the bundle, a holding folder for the old bundle and the
// folder that holds the new one, both on the bundle's device.
struct Replacement {
    std::filesystem::path bundle;
    TempFolder holding;
    TempFolder fresh;
    // Where the old bundle waits while the new one is moved in.
    std::filesystem::path held() const;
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
              const std::vector<std::filesystem::path>& places, const ReplaceOptions& options);

// Any thread. "failed to install ... which was left at <path>": the beginning of the message
// that says where an old bundle was left.
inline constexpr std::string_view LEFT_AT_PREFIX =
    "failed to install the update and to restore the previous app, which was left at ";

}  // namespace qel::update
