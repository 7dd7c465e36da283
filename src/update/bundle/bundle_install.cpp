#include "update/bundle/bundle_install.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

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

std::expected<void, Error> verify_package_file(int file, const SignatureCheck& signature) {
    auto checker = signature_check(file, signature).begin();
    if (!checker) {
        return std::unexpected(checker.error());
    }
    std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(file, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::unexpected(Error(std::string("the package cannot be read: ") +
                                         std::generic_category().message(errno)));
        }
        if (got == 0) {
            return checker->finish();
        }
        checker->add({buffer.data(), static_cast<std::size_t>(got)});
        offset += got;
    }
}

FileCheck signature_check(int file, const SignatureCheck& signature) {
    const SignedPackage signed_package{.package = {},
                                       .signature_text = signature.signature_text,
                                       .pubkey = signature.pubkey,
                                       .announced_version = signature.announced_version,
                                       .require_signed_version = signature.require_signed_version};
    return FileCheck{[signed_package, file]() -> std::expected<FileChecker, Error> {
        auto begun = PackageVerification::begin(signed_package);
        if (!begun) {
            return std::unexpected(begun.error());
        }
        auto verification = std::make_shared<PackageVerification>(std::move(*begun));
        return FileChecker{
            .add =
                [verification](std::span<const std::uint8_t> bytes) { verification->add(bytes); },
            .finish = [verification, file]() -> std::expected<void, Error> {
                if (!verification->needs_whole_package()) {
                    return verification->finish();
                }
                // A signature over the package itself: the whole file, mapped rather than read,
                // so that its pages stay the file's and not the process's own memory.
                struct stat info{};
                if (::fstat(file, &info) != 0) {
                    return std::unexpected(Error(std::generic_category().message(errno)));
                }
                const auto size = static_cast<std::size_t>(info.st_size);
                if (size == 0) {
                    return verification->finish();
                }
                void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file, 0);
                if (address == MAP_FAILED) {
                    return std::unexpected(Error(std::generic_category().message(errno)));
                }
                auto verdict =
                    verification->finish({static_cast<const std::uint8_t*>(address), size});
                ::munmap(address, size);
                return verdict;
            }};
    }};
}

std::expected<void, Error> install_bundle_file(int package, const SignatureCheck& signature,
                                               const std::filesystem::path& bundle,
                                               const ReplaceOptions& options) {
    // Checked as it is unpacked: a file changed since its download was verified is refused
    // before anything is swapped. Should administrator rights be needed, the swap helper reads
    // the same file and checks the same signature again, against its own key.
    ReplaceOptions replace = options;
    replace.signature = PackageSignature{std::string(signature.signature_text),
                                         std::string(signature.announced_version)};
    return replace_bundle_file(package, signature_check(package, signature), bundle, replace);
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
