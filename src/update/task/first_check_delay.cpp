// The wait before the first update check. It stands alone in this file so that a test build
// can link its own value without rebuilding anything else.
#include "update/task/update_loop.h"

#ifndef QEL_FIRST_CHECK_DELAY_MS
#define QEL_FIRST_CHECK_DELAY_MS 20000
#endif

namespace qel::update {

const std::chrono::milliseconds FIRST_CHECK_DELAY{QEL_FIRST_CHECK_DELAY_MS};

}  // namespace qel::update
