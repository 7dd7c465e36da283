/*
 * Each alias pairs std::unique_ptr with a stateless deleter that calls the matching GLib release
 * function; wrapping a handle adds no reference, so a borrowed one needs its own first.
 */
#pragma once
// Owning pointers for GLib and GObject handles, so that nothing is freed or unreffed by hand.

#include <memory>

#include <glib-object.h>
#include <glib.h>

namespace qel::shell {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

struct GErrorFree {
    // An empty unique_ptr never calls its deleter, so g_error_free, which rejects null, is not
    // reached when no error was set.
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GVariantUnref {
    // Drops one reference; a still floating variant passed to a call that sinks it leaves none for
    // this.
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GBytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GUriUnref {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using GUriPtr = std::unique_ptr<GUri, GUriUnref>;

struct GMainLoopUnref {
    void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};
using GMainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopUnref>;

}  // namespace qel::shell
