// A host program for the kavri plug-in: loads it with dlopen and drives it only through the
// host-facing header, the way a host application does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>

#include "chat.h"
#include "kavri-plugin.h"
#include "ocr.h"
#include "options.h"
#include "plugin-library.h"
#include "rerank.h"

namespace {

using namespace kavri_host;

void run_devices(kavri::Plugin& plugin) {
    const ml_GetDeviceListInput in{};
    ml_GetDeviceListOutput out{};
    check_status(plugin.get_device_list(&in, &out), "listing the devices");
    // The arrays are the host's to free; the strings they point to stay ggml's.
    const PluginMemory<char*> names(out.device_names);
    const PluginMemory<char*> descriptions(out.device_descriptions);
    if (out.device_count > 0 && (!names || !descriptions)) {
        throw HostError("the plug-in listed devices without their names");
    }
    std::printf("%d device(s)\n", out.device_count);
    bool cpu = false;
    for (int32_t i = 0; i < out.device_count; i++) {
        std::printf("  %s: %s\n", names.get()[i], descriptions.get()[i]);
        cpu = cpu || std::strcmp(names.get()[i], "CPU") == 0;
    }
    // Every model computes on the CPU backend: without it, no adapter can be created.
    if (!cpu) {
        const char* root = std::getenv("KAVRI_PLUGIN_PATH");
        const std::filesystem::path folder = std::filesystem::path(root != nullptr ? root : "") / "common/lib";
        throw HostError("no CPU backend found in " + folder.string() + " ($KAVRI_PLUGIN_PATH/common/lib)");
    }
}

}  // namespace

int main(int argc, char** argv) {
    HostOptions options;
    try {
        options = parse_options(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "kavri-host: " << e.what() << "\n\n" << usage_text();
        return 2;
    }
    if (options.help) {
        std::cout << usage_text();
        return 0;
    }
    install_log(options.verbose);
    try {
        PluginLibrary library(options.plugin_path.empty() ? default_plugin_path() : options.plugin_path);
        if (options.command == "devices") {
            run_devices(library.plugin());
        } else if (options.command == "ocr") {
            run_ocr(library.plugin(), options.ocr);
        } else if (options.command == "rerank") {
            run_rerank(library.plugin(), options.rerank);
        } else {
            run_chat(library.plugin(), options.chat, std::cin);
        }
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::cerr << "kavri-host: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
