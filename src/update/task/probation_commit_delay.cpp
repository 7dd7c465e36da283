// The wait before a new version on probation is committed. It stands alone in this file so
// that a test build can link its own value without rebuilding anything else.
#include "update/task/probation.h"

#ifndef QEL_PROBATION_COMMIT_MS
#define QEL_PROBATION_COMMIT_MS 30000
#endif

namespace qel::update {

const std::chrono::milliseconds PROBATION_COMMIT_DELAY{QEL_PROBATION_COMMIT_MS};

}  // namespace qel::update
