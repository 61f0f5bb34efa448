// Writes the model files that every host-side test reads, once per build.
#include <exception>
#include <iostream>

#include "vlm-host.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: plugin_host_models DIR\n";
        return 2;
    }
    try {
        vlm_host::write_shared_files(argv[1]);
    } catch (const std::exception& e) {
        std::cerr << "plugin_host_models: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
