#pragma once
// Building the new bundle from a small update: the installed bundle's files and the checked
// downloads, written entry by entry and proven against the signed index before any swap.

#include <expected>

#include "common/error.h"
#include "update/delta/delta_update.h"
#include "update/signature/bundle_index.h"

namespace qel::update {

// Caller's thread; blocks while it writes. Writes every entry of `delta.index` below the empty
// folder `fresh` (a descriptor of a folder that only this process writes): folders, links, and
// files whose content comes from write_content (copied from the installed bundle at the
// descriptor `installed`, or decoded), each checked against its size and SHA-256 as it is
// written and given its mode; then checks the whole tree (check_tree). On failure what was
// written stays for the caller to remove.
std::expected<void, Error> assemble_bundle(const DeltaDownload& delta, int installed, int fresh);

enum class ContentCheck {
    Sizes,   // files of the listed size (their content was checked as it was written)
    Hashes,  // and of the listed SHA-256, read again
};

// Any thread. Checks the tree below the folder `folder` against `index`: every entry there, of
// its kind, with its mode, files as `content` says, links with their target, and nothing else.
// Fails naming the first entry at fault.
std::expected<void, Error> check_tree(const BundleIndex& index, int folder,
                                      ContentCheck content = ContentCheck::Sizes);

}  // namespace qel::update
