#pragma once
// What the user's side hands the swap helper for a small update, on the helper's standard
// input: an uncompressed tar archive of plain files, in this order:
//
//   index.json                 the index text, exactly as signed
//   copies/<sha256>            a path inside the installed bundle that holds that content
//   objects/<sha256>           the zstd object of that content
//   patches/<from>-<sha256>    the zstd patch to that content from the content <from>
//
// The helper reads and verifies the index before anything else; every later entry must be one
// that the index accounts for, no larger than the index allows, and each content is given once.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "update/delta/delta_update.h"

namespace qel::update {

// Takes the input's bytes in order as they are written; an error stops the writing.
using InputSink = std::function<std::expected<void, Error>(std::span<const std::uint8_t>)>;

// Any thread; blocks while it reads the piece files and on `sink`. The input for the swap
// helper's "install-delta" from `delta`: its index text, where the installed bundle holds the
// contents it keeps, and its downloads, read from their files in blocks. Fails with the sink's
// error, or with what cannot be read.
std::expected<void, Error> write_delta_helper_input(const DeltaDownload& delta,
                                                    const InputSink& sink);

// Any thread. The same input whole in memory, for tests.
std::expected<std::vector<std::uint8_t>, Error> delta_helper_input(const DeltaDownload& delta);

// Any thread; blocks while it reads. The small update in `input` (a descriptor, read from its
// current offset), as delta_helper_input writes it: the index is read first and taken only
// once verify_bundle_index holds for it with `signature_text` (base64 of the .minisig file)
// by `pubkey`, naming `version`; only then is anything else read. Then copies of listed
// contents or patch bases, objects of listed contents no larger than max_object_bytes, and
// patches that the index lists, no larger than it says, each copied in blocks into a new file
// without a name in the folder `piece_folder` (-1: in memory). Fails with the first fault: the
// verification's message, or what is wrong with which entry.
std::expected<DeltaDownload, Error> read_delta_helper_input(int input,
                                                            std::string_view signature_text,
                                                            std::string_view pubkey,
                                                            std::string_view version,
                                                            int piece_folder = -1);

}  // namespace qel::update
