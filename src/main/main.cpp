// qel-ai-desktop: the QEL AI desktop shell. It reads no command-line options.

#include <filesystem>
#include <system_error>

#include "main/app_assembly.h"
#include "main/update_wiring.h"
#include "shell/os/install_layout.h"

int main(int argc, char** argv) {
    // On a copy for everyone, this version's folder stays while this instance runs, whatever
    // another person's update or rollback does.
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        qel::shell::hold_version_folder(executable.parent_path());
    }
    // Before anything of this version that could fail: a version on probation counts its
    // launches here, and goes back to the previous one when it has none left.
    qel::app::judge_launch(argv);
    return qel::app::run_application(argc, argv);
}
