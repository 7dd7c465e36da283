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

// Writes the backend's error output to `fd`, decoded. Well-formed text, the usual case, is
// written from the block itself; the rest is decoded into `decoded` first.
void mirror(int fd, std::string_view bytes, std::string& decoded) {
    std::string_view text = bytes;
    if (!utf8::is_well_formed(bytes)) {
        decoded.clear();
        utf8::append_lossy(decoded, bytes);
        text = decoded;
    }
    [[maybe_unused]] auto ignored = shell::write_all(fd, text, shell::NO_WAIT);
}

}  // namespace

void run_watcher(BackendEvents events, const std::filesystem::path& logs_dir, WatchTarget& target,
                 int stderr_fd, std::stop_token stop) {
    StderrTail tail;
    // Each read's line units arrive together: error output is mirrored and kept a block at a
    // time (decoding the units one by one or all at once gives the same text, since a unit
    // never ends inside a character), output lines are handled one by one.
    std::deque<shell::ChildBlock> batch;
    std::string decoded;
    bool ended = false;
    while (events.next_blocks(batch, ended ? stop : std::stop_token())) {
        for (const shell::ChildBlock& block : batch) {
            switch (block.kind) {
                case BackendEventKind::ErrLine:
                    mirror(stderr_fd, block.bytes, decoded);
                    tail.append(block.bytes);
                    break;
                case BackendEventKind::OutLine:
                    for (std::size_t unit = 0; unit < block.ends.size(); ++unit) {
                        handle_output(block.unit(unit), target);
                    }
                    break;
                case BackendEventKind::Exited: {
                    const std::string line = stop_line(block.exit);
                    // The shell's own line: standard error and shell.log, without its LF.
                    shell::write_diagnostic_line(
                        stderr_fd, std::string_view(line).substr(0, line.size() - 1), logs_dir);
                    append_log_record(logs_dir, tail.bytes(), line);
                    target.show_stopped_page();
                    ended = true;
                    break;
                }
                case BackendEventKind::ReadError:
                    break;
            }
        }
        batch.clear();
    }
}

}  // namespace qel::backend
