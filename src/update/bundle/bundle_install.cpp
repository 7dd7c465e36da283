#include "update/bundle/bundle_install.h"

#include "update/contract/minisign.h"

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

}  // namespace qel::update
