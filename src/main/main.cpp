// qel-ai-desktop: the QEL AI desktop shell. It reads no command-line options.

#include "main/app_assembly.h"
#include "main/update_wiring.h"

int main(int argc, char** argv) {
    // Before anything of this version that could fail: a version on probation counts its
    // launches here, and goes back to the previous one when it has none left.
    qel::app::judge_launch(argv);
    return qel::app::run_application(argc, argv);
}
