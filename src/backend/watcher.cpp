#include "backend/watcher.h"

#include <deque>
#include <variant>

#include "backend/backend_log.h"
#include "backend/protocol.h"
#include "backend/stderr_tail.h"
#include "common/utf8.h"
#include "shell/diagnostic_log.h"
#include "shell/os/posix_fd.h"

namespace qel::backend {

namespace {

void handle_output(std::string_view bytes, WatchTarget& target) {
    for (const Command& command : parse_output(bytes)) {
        if (auto* ready = std::get_if<Ready>(&command)) {
            target.show_backend_page(ready->url);
        } else if (std::holds_alternative<Focus>(command)) {
            target.focus_main_window();
        } else if (std::holds_alternative<UpdateInstall>(command)) {
            if (target.has_main_window()) {
                target.install_request();
            }
        } else if (std::holds_alternative<UpdateCheck>(command)) {
            target.check_request();
        } else if (auto* channel = std::get_if<UpdateChannel>(&command)) {
            target.channel_request(channel->name);
        }
    }
}

}  // namespace

void run_watcher(BackendEvents events, const std::filesystem::path& logs_dir, WatchTarget& target,
                 int stderr_fd, std::stop_token stop) {
    StderrTail tail;
    std::deque<BackendEvent> batch;
    // Consecutive error lines are mirrored with one write: the same bytes, fewer calls.
    std::string mirror;
    auto flush_mirror = [&] {
        [[maybe_unused]] auto ignored = shell::write_all(stderr_fd, mirror, shell::NO_WAIT);
        mirror.clear();
    };
    bool ended = false;
    while (events.next_batch(batch, ended ? stop : std::stop_token())) {
        for (BackendEvent& event : batch) {
            if (event.kind == BackendEventKind::ErrLine) {
                utf8::append_lossy(mirror, event.bytes);
                tail.append(event.bytes);
                continue;
            }
            flush_mirror();
            switch (event.kind) {
                case BackendEventKind::OutLine:
                    handle_output(event.bytes, target);
                    break;
                case BackendEventKind::Exited: {
                    const std::string line = stop_line(event.exit);
                    // The shell's own line: standard error and shell.log, without its LF.
                    shell::write_diagnostic_line(
                        stderr_fd, std::string_view(line).substr(0, line.size() - 1), logs_dir);
                    append_log_record(logs_dir, tail.bytes(), line);
                    target.show_stopped_page();
                    ended = true;
                    break;
                }
                case BackendEventKind::ReadError:
                case BackendEventKind::ErrLine:
                    break;
            }
        }
        flush_mirror();
        batch.clear();
    }
}

}  // namespace qel::backend
