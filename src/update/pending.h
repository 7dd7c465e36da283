#pragma once
// The downloaded, verified and not yet installed update, as application state. Registered
// empty at start; the update loop fills it.

#include <mutex>

namespace qel::update {

struct Pending {
    std::mutex mutex;
};

}  // namespace qel::update
