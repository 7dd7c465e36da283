// Sanitizer runs only (`make sanitize` links this into every program): Mesa's GL driver, which
// GTK loads with its display and unloads when the display closes, stays loaded for the life of
// the process. LeakSanitizer checks at exit; by then the leaks of a driver that was unloaded have
// no module name left, and the suppression of the driver's own memory
// (scripts/lsan-suppressions.txt) could not apply to them.

#include <dlfcn.h>

namespace {

[[gnu::constructor]] void keep_gl_driver_loaded() {
    // Mesa's loader opens the same file later and shares this handle; a failure only means
    // that the driver is not used here.
    (void)dlopen(QEL_KEEP_GL_DRIVER, RTLD_LAZY | RTLD_NODELETE);
}

}  // namespace
