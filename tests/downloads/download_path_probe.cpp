// Prints the path unique_download_path chooses for a folder and a name, so that a test can ask
// as another user:  download_path_probe FOLDER NAME
#include <cstdio>

#include "window/download_handler.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: download_path_probe FOLDER NAME\n", stderr);
        return 2;
    }
    std::puts(qel::window::unique_download_path(argv[1], argv[2]).c_str());
    return 0;
}
