#include "update/bundle/bundle_install.h"

#include "update/signature/minisign.h"

namespace qel::update {

std::expected<void, Error> install_bundle(std::span<const std::uint8_t> package,
                                          const SignatureCheck& signature,
                                          const std::filesystem::path& bundle,
                                          const ReplaceOptions& options) {
    if (auto verified = verify_update(
            SignedPackage{.package = package,
                          .signature_text = signature.signature_text,
                          .pubkey = signature.pubkey,
                          .announced_version = signature.announced_version,
                          .require_signed_version = signature.require_signed_version});
        !verified) {
        return verified;
    }
    // Should administrator rights be needed, the swap helper checks the same signature again,
    // against its own key.
    ReplaceOptions replace = options;
    replace.signature = PackageSignature{std::string(signature.signature_text),
                                         std::string(signature.announced_version)};
    return replace_bundle(package, bundle, replace);
}

std::expected<void, Error> install_delta(const DeltaDownload& delta, std::string_view pubkey,
                                         std::string_view version,
                                         const std::filesystem::path& bundle,
                                         const ReplaceOptions& options) {
    // `delta.index` was read from this very text once its signature held; what is assembled
    // is checked against it as it is written.
    if (auto index = verify_bundle_index(delta.index_text, delta.index_signature, pubkey, version);
        !index) {
        return std::unexpected(index.error());
    }
    return replace_bundle_delta(delta, bundle, options);
}

}  // namespace qel::update
