#pragma once
// The version marker: the text "QEL-AI-VERSION:<version>" ended by a NUL, kept in an executable
// so that the release tool can read the version compiled into a built shell or swap helper
// without running it (it may have been built for another machine, or be the maker's release
// build that must not start a window on the build host).

// The marker's text before the version; the release tool searches for it.
#define QEL_VERSION_MARKER_PREFIX "QEL-AI-VERSION:"

// Defines the marker for `version`, a string literal, in a section of its own. [[gnu::used]]
// keeps it in the object file although nothing refers to it; the object is linked because the
// file that holds it defines something the program uses.
#define QEL_DEFINE_VERSION_MARKER(version)                                               \
    [[gnu::used, gnu::section(".qel_version")]] static const char qel_version_marker[] = \
        QEL_VERSION_MARKER_PREFIX version
