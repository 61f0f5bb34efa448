// Creates one plug-in object in a process where nothing loaded ggml backends before, and
// prints what a host sees: whether an object came back, the device list and the log lines.
// KAVRI_PLUGIN_PATH is taken from the environment as it is. With "unload" it instead closes
// its own handle after the plug-in object is gone and makes ggml log: a host may unload the
// plug-in, and ggml keeps the plug-in's log callback.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>

#include "ggml-backend.h"
#include "plugin-host.h"

namespace {

int unload_then_log() {
    void* handle = dlopen(KAVRI_PLUGIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::printf("dlopen failed\n");
        return 1;
    }
    auto create = reinterpret_cast<kavri_create_plugin_fn>(dlsym(handle, "create_plugin"));
    delete create();
    dlclose(handle);
    const bool resident = dlopen(KAVRI_PLUGIN_LIBRARY, RTLD_NOW | RTLD_NOLOAD) != nullptr;
    ggml_backend_load("/nonexistent/libggml-none.so");  // logs through the callback ggml holds
    std::printf("resident %s, logged after unload\n", resident ? "yes" : "no");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "unload") == 0) {
        return unload_then_log();
    }
    plugin_host::LogCapture log;
    plugin_host::PluginPtr plugin(plugin_host::create_plugin_export()());
    std::printf("plugin %s\n", plugin ? "created" : "null");
    if (plugin) {
        ml_GetDeviceListInput in{};
        ml_GetDeviceListOutput out{};
        const int32_t status = plugin->get_device_list(&in, &out);
        std::printf("devices %d %d\n", static_cast<int>(status), static_cast<int>(out.device_count));
        std::free(out.device_names);
        std::free(out.device_descriptions);
    }
    for (const plugin_host::LogLine& line : log.lines()) {
        std::printf("log %d %s\n", static_cast<int>(line.level), line.text.c_str());
    }
    return 0;
}
