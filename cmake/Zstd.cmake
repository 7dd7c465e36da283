# libzstd, as the target qel_zstd that every library and program using it links. It stands for
# the target that QEL_ZSTD_TARGET names: by default the system's libzstd (pkg-config); in the
# fuzz build (QEL_BUILD_FUZZERS) qel_fuzz_zstd, a copy compiled from Debian's source with the
# fuzzers' instrumentation (fuzz/CMakeLists.txt), so that coverage reaches into its decoder.
pkg_check_modules(QEL_ZSTD REQUIRED IMPORTED_TARGET libzstd)
if(QEL_BUILD_FUZZERS)
  set(qel_zstd_default qel_fuzz_zstd)
else()
  set(qel_zstd_default PkgConfig::QEL_ZSTD)
endif()
set(QEL_ZSTD_TARGET ${qel_zstd_default} CACHE STRING
    "The libzstd target that qel_zstd stands for (PkgConfig::QEL_ZSTD: the system's)")
add_library(qel_zstd INTERFACE)
target_link_libraries(qel_zstd INTERFACE ${QEL_ZSTD_TARGET})
