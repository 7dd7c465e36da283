#include "url/icu_idna.h"

#include <dlfcn.h>

// ICU's C API only: its headers give the types and constants, while the functions are looked
// up in the loaded library. Nothing here may call an ICU function by name, or the program
// would be linked against one ICU version again.
#define U_SHOW_CPLUSPLUS_API 0
#include <unicode/uidna.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

namespace qel::url {

namespace {

// ICU's headers turn these names into those with their own version's suffix (uidna_close_72);
// decltype only reads the declared types, so that no reference to them reaches the linker.
using OpenFunction = decltype(&uidna_openUTS46);
using NameToAsciiFunction = decltype(&uidna_nameToASCII_UTF8);
using CloseFunction = decltype(&uidna_close);

struct LibraryCloser {
    void operator()(void* handle) const { dlclose(handle); }
};
using Library = std::unique_ptr<void, LibraryCloser>;

struct IdnaCloser {
    CloseFunction close = nullptr;
    void operator()(UIDNA* idna) const { close(idna); }
};

// The errors ICU reports for checks that the URL Standard turns off: CheckHyphens and
// VerifyDnsLength are false, so hyphen positions, empty labels and lengths do not matter.
constexpr uint32_t IGNORED_ERRORS = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// ICU's version in a library name "libicuuc.so.<N>": N, or 0 when the name ends otherwise.
int major_version_of(std::string_view library_name) {
    const size_t dot = library_name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == library_name.size()) {
        return 0;
    }
    const std::string_view digits = library_name.substr(dot + 1);
    int version = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), version);
    return error == std::errc{} && end == digits.data() + digits.size() ? version : 0;
}

template <typename Function>
Function find_function(void* library, const std::string& name) {
    return reinterpret_cast<Function>(dlsym(library, name.c_str()));
}

// An opened UTS #46 processor and the function that runs it.
struct Processor {
    NameToAsciiFunction name_to_ascii = nullptr;
    std::unique_ptr<UIDNA, IdnaCloser> idna;
};

// The UTS #46 processor of an opened ICU library: its functions under the names with the
// version suffix, else under the plain names. Empty when neither gives all three or the
// processor does not open.
std::optional<Processor> open_processor(void* library, int major_version) {
    std::vector<std::string> suffixes;
    if (major_version > 0) {
        suffixes.push_back("_" + std::to_string(major_version));
    }
    suffixes.emplace_back();
    for (const std::string& suffix : suffixes) {
        const auto open = find_function<OpenFunction>(library, "uidna_openUTS46" + suffix);
        const auto name_to_ascii =
            find_function<NameToAsciiFunction>(library, "uidna_nameToASCII_UTF8" + suffix);
        const auto close = find_function<CloseFunction>(library, "uidna_close" + suffix);
        if (open == nullptr || name_to_ascii == nullptr || close == nullptr) {
            continue;
        }
        UErrorCode status = U_ZERO_ERROR;
        // CheckHyphens false, CheckBidi true, CheckJoiners true, UseSTD3ASCIIRules false,
        // Transitional_Processing false, VerifyDnsLength false.
        std::unique_ptr<UIDNA, IdnaCloser> idna(
            open(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                     UIDNA_NONTRANSITIONAL_TO_UNICODE,
                 &status),
            IdnaCloser{close});
        if (U_FAILURE(status) || idna == nullptr) {
            return std::nullopt;
        }
        return Processor{name_to_ascii, std::move(idna)};
    }
    return std::nullopt;
}

}  // namespace

struct IcuIdna::Loaded {
    Library library;
    // After the library: closed before it.
    Processor processor;
    int major_version = 0;
};

IcuIdna::IcuIdna(std::unique_ptr<const Loaded> loaded) : m_loaded(std::move(loaded)) {}
IcuIdna::~IcuIdna() = default;
IcuIdna::IcuIdna(IcuIdna&&) noexcept = default;
IcuIdna& IcuIdna::operator=(IcuIdna&&) noexcept = default;

const IcuIdna& IcuIdna::system() {
    // Never destroyed: other threads may still parse URLs while the process exits, and ICU
    // keeps caches for the life of the process that unloading it would strand.
    static const IcuIdna* const idna = new IcuIdna(load(default_library_names()));
    return *idna;
}

std::vector<std::string> IcuIdna::default_library_names() {
    // ICU 50 came out in 2012; the upper end leaves room for many years of releases.
    std::vector<std::string> names;
    for (int version = 99; version >= 50; --version) {
        names.push_back("libicuuc.so." + std::to_string(version));
    }
    return names;
}

IcuIdna IcuIdna::load(std::span<const std::string> library_names) {
    // First the ICU that is already in the process, if any (WebKit links one): no second copy
    // of ICU's data, and the same answers as the web view's. Then any that is installed.
    for (const int mode : {RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD, RTLD_LAZY | RTLD_LOCAL}) {
        for (const std::string& name : library_names) {
            Library library(dlopen(name.c_str(), mode));
            if (library == nullptr) {
                continue;
            }
            const int version = major_version_of(name);
            if (auto processor = open_processor(library.get(), version)) {
                return IcuIdna(std::make_unique<const Loaded>(
                    Loaded{std::move(library), std::move(*processor), version}));
            }
        }
    }
    return IcuIdna(nullptr);
}

int IcuIdna::major_version() const {
    return m_loaded != nullptr ? m_loaded->major_version : 0;
}

std::optional<std::string> IcuIdna::to_ascii(std::string_view domain) const {
    // ICU counts in int32_t; a domain whose encoding could overflow that is no domain.
    if (m_loaded == nullptr || domain.size() > INT32_MAX / 4) {
        return std::nullopt;
    }
    std::string output(std::max<size_t>(domain.size() * 4, 64), '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length = m_loaded->processor.name_to_ascii(
            m_loaded->processor.idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
            output.data(), static_cast<int32_t>(output.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            output.resize(static_cast<size_t>(length));
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~IGNORED_ERRORS) != 0) {
            return std::nullopt;
        }
        output.resize(static_cast<size_t>(length));
        return output;
    }
    return std::nullopt;
}

}  // namespace qel::url
