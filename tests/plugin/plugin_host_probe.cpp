// Creates one plug-in object in a process where nothing loaded ggml backends before, and
// prints what a host sees: whether an object came back, the device list and the log lines.
// KAVRI_PLUGIN_PATH is taken from the environment as it is.
#include <cstdio>
#include <cstdlib>

#include "plugin_host.h"

int main() {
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
