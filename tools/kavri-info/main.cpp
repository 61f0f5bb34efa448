// Loads ggml's backends the way the plug-in does and reports what each library sees.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "ggml-backend.h"
#include "ocr-pipeline.h"
#include "velkan-vision.h"
#include "velkan.h"

int main() {
    const char* root = std::getenv("KAVRI_PLUGIN_PATH");
    if (root == nullptr || *root == '\0') {
        std::fprintf(stderr, "KAVRI_PLUGIN_PATH is not set\n");
        return 1;
    }
    const std::string dir = (std::filesystem::path(root) / "common" / "lib").string();
    ggml_backend_load_all_from_path(dir.c_str());
    std::printf("devices:\n");
    for (size_t i = 0; i < ggml_backend_dev_count(); i++) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        std::printf("  %s: %s\n", ggml_backend_dev_name(dev), ggml_backend_dev_description(dev));
    }
    std::printf("velkan:        %s\n", velkan::print_system_info());
    std::printf("velkan-vision: %s\n", velkan_vision::print_system_info());
    std::printf("pellan-ocr:    %s\n", pellan_ocr::print_system_info());
    return 0;
}
