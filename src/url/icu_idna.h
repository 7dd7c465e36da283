#pragma once
// ICU's UTS #46 processor, found at run time. ICU's library names carry its major version
// (libicuuc.so.72 on Debian 12, .76 on 13, .78 on unstable), so a program linked against one
// does not start on the others; every system with WebKitGTK has some ICU, so the one present
// is opened with dlopen instead, and the domain code needs no link to it.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::url {

class IcuIdna {
public:
    // The process's processor: loaded on the first call from the ICU library names of
    // default_library_names(), then shared and kept loaded until the process ends. Any thread
    // may call it.
    static const IcuIdna& system();

    // Loads the first of library_names that opens and has the UTS #46 functions. Libraries
    // already in the process (WebKit's ICU) are preferred to loading a new one. A name ending
    // in ".<N>" is ICU major version N, whose functions carry the suffix "_<N>"; the plain
    // names are tried too, for an ICU built without that renaming. None of them: unavailable.
    // Any thread may call it.
    static IcuIdna load(std::span<const std::string> library_names);

    // libicuuc.so.<N> for every ICU major version that may be installed, newest first. Any
    // thread may call it.
    static std::vector<std::string> default_library_names();

    ~IcuIdna();
    IcuIdna(IcuIdna&&) noexcept;
    IcuIdna& operator=(IcuIdna&&) noexcept;

    // Whether ICU was loaded and its processor opened. Any thread may call it.
    bool available() const { return m_loaded != nullptr; }

    // The loaded ICU's major version; 0 when unavailable, or when the library's name did not
    // say. Any thread may call it.
    int major_version() const;

    // UTS #46 ToASCII with the URL Standard's options (CheckHyphens and VerifyDnsLength
    // false) on UTF-8 input. Empty when the name is invalid or ICU is unavailable. Any thread
    // may call it: ICU's processor is immutable once opened.
    std::optional<std::string> to_ascii(std::string_view domain) const;

private:
    // The library, its functions and the opened processor; only the source file sees ICU's
    // types, so that nothing else is compiled against ICU's renamed function names.
    struct Loaded;

    explicit IcuIdna(std::unique_ptr<const Loaded> loaded);

    std::unique_ptr<const Loaded> m_loaded;
};

}  // namespace qel::url
