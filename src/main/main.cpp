// qel-ai-desktop: the QEL AI desktop shell. It reads no command-line options.

#include "main/app_assembly.h"

int main(int argc, char** argv) {
    return qel::app::run_application(argc, argv);
}
