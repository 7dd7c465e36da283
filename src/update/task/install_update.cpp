#include "update/task/install_update.h"

#include "update/bundle/bundle_replace.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace qel::update {

std::string update_failed_notice(std::string_view reason) {
    std::string notice = "update-failed ";
    notice.append(reason);
    std::replace_if(
        notice.begin(), notice.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return notice;
}

InstallOutcome install_update(UpdateParts& parts, std::string* installed_version) {
    // 1. Take the update out; Pending stays empty while the install owns it.
    std::optional<PendingUpdate> taken;
    {
        std::lock_guard lock(parts.pending.mutex);
        taken = std::exchange(parts.pending.update, std::nullopt);
    }
    // 2.
    if (!taken) {
        parts.write_line(update_failed_notice(NOTHING_DOWNLOADED));
        return InstallOutcome::NothingPending;
    }
    // 3. Verify again, then replace the bundle. The backend keeps running meanwhile.
    auto installed = parts.updates.install(*taken, parts.log_line);
    if (installed) {
        // The installed update is no longer pending: its file goes (or describes an update that
        // a cycle stored meanwhile).
        describe_pending(parts);
        // Its download has served; one that a cycle stored meanwhile stays.
        std::optional<std::string> stored;
        {
            std::lock_guard lock(parts.pending.mutex);
            if (parts.pending.update) {
                stored = parts.pending.update->update.version;
            }
        }
        parts.updates.keep_only(stored);
        if (installed_version != nullptr) {
            *installed_version = taken->update.version;
        }
        return InstallOutcome::Installed;
    }
    // 5. Report, then put the update back over whatever a cycle stored meanwhile, so that
    // the next request retries the same update.
    const std::string& message = installed.error().message;
    parts.log_line("[qel] update install: " + installed.error().with_detail());
    parts.write_line(update_failed_notice(message));
    // A small update that the swap helper refused, as administrator, would be refused again:
    // it is dropped, and the next cycle plans it afresh against the bundle as it is then.
    if (taken->delta && message == PRIVILEGED_FAILURE &&
        installed.error().detail.starts_with(HELPER_REFUSED)) {
        parts.log_line("[qel] update install: the small update of " + taken->update.version +
                       " is dropped; the next check downloads the update again");
        describe_pending(parts);
        return InstallOutcome::Failed;
    }
    {
        std::lock_guard lock(parts.pending.mutex);
        parts.pending.update = std::move(taken);
    }
    describe_pending(parts);
    return InstallOutcome::Failed;
}

}  // namespace qel::update
