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

// The identity marker: "QEL-AI-IDENTITY:" then TAB-separated fields "identifier=<id>",
// "endpoint=<update endpoint template>" and "pubkey=<base64 of the minisign public-key file>",
// ended by a NUL. The release tool reads it from a built shell to check that a release keeps
// its users: signed with the key their shell trusts, served where their shell asks, and for the
// application they have installed.
#define QEL_IDENTITY_MARKER_PREFIX "QEL-AI-IDENTITY:"

#define QEL_DEFINE_IDENTITY_MARKER(identity)                                               \
    [[gnu::used, gnu::section(".qel_identity")]] static const char qel_identity_marker[] = \
        QEL_IDENTITY_MARKER_PREFIX identity
