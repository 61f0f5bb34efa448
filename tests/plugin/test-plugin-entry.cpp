// The plug-in's entry as a host meets it: the two exports, the plug-in object's slots, the
// device list, where backends are loaded from, and objects made and dropped over and over.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ggml-backend.h"
#include "plugin-host.h"
#include "test-paths.h"
#include "vlm-host.h"

using namespace plugin_host;

namespace {

// The probe's report for one value of KAVRI_PLUGIN_PATH.
std::string probe_with_plugin_path(const std::string& value) {
    const std::string env = "env KAVRI_PLUGIN_PATH=" + kavri_test::shell_quote(value);
    std::string out;
    const int status = kavri_test::run_command(env + " " + kavri_test::shell_quote(PLUGIN_HOST_PROBE) + " 2>&1", &out);
    EXPECT_EQ(status, 0) << out;
    return out;
}

void free_device_list(ml_GetDeviceListOutput& out) {
    std::free(out.device_names);
    std::free(out.device_descriptions);
}

}  // namespace

TEST(PluginEntry, IdIsOneConstantString) {
    const char* first = plugin_id_export()();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "kavriml");
    EXPECT_EQ(plugin_id_export()(), first);
}

TEST(PluginEntry, FactorySlots) {
    PluginPtr plugin = make_plugin();
    ASSERT_NE(plugin, nullptr);
    struct Slot {
        const char* name;
        void* (kavri::Plugin::*make)();
    };
    const Slot unoffered[] = {
        {"slot 2", &kavri::Plugin::create_kind_2}, {"slot 4", &kavri::Plugin::create_kind_4},
        {"slot 6", &kavri::Plugin::create_kind_6}, {"slot 7", &kavri::Plugin::create_kind_7},
        {"slot 9", &kavri::Plugin::create_kind_9}, {"slot 10", &kavri::Plugin::create_kind_10},
    };
    for (const Slot& slot : unoffered) {
        EXPECT_EQ(((*plugin).*slot.make)(), nullptr) << slot.name;
    }
    // Each call makes an adapter of its own, owned by the host, that outlives the plug-in object.
    VlmPtr first(plugin->create_vlm());
    VlmPtr second(plugin->create_vlm());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first.get(), second.get());
    plugin.reset();
    EXPECT_EQ(first->reset(), ML_ERROR_NOT_INITIALIZED);
}

TEST(PluginEntry, DeviceListIsGgmlsRegistry) {
    PluginPtr plugin = make_plugin();
    ASSERT_NE(plugin, nullptr);
    ml_GetDeviceListInput in{};
    ml_GetDeviceListOutput out{};
    LogCapture log;
    ASSERT_EQ(plugin->get_device_list(&in, &out), ML_SUCCESS);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    const size_t n = ggml_backend_dev_count();
    ASSERT_GT(n, 0u);
    ASSERT_EQ(out.device_count, static_cast<int32_t>(n));
    ASSERT_NE(out.device_names, nullptr);
    ASSERT_NE(out.device_descriptions, nullptr);
    for (size_t i = 0; i < n; i++) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        // ggml's own strings, not copies: the host frees only the two arrays.
        EXPECT_EQ(out.device_names[i], ggml_backend_dev_name(dev)) << i;
        EXPECT_EQ(out.device_descriptions[i], ggml_backend_dev_description(dev)) << i;
    }
    free_device_list(out);
}

TEST(PluginEntry, DeviceListRefusesNullRecordsSilently) {
    PluginPtr plugin = make_plugin();
    ASSERT_NE(plugin, nullptr);
    struct Case {
        const char* name;
        bool with_in;
        bool with_out;
    };
    const Case cases[] = {{"no input", false, true}, {"no output", true, false}, {"neither", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ml_GetDeviceListInput in{};
        char host_byte = 0;
        char* host_array[1] = {&host_byte};
        ml_GetDeviceListOutput out{host_array, host_array, -7};
        LogCapture log;
        EXPECT_EQ(plugin->get_device_list(c.with_in ? &in : nullptr, c.with_out ? &out : nullptr),
                  ML_ERROR_INVALID_INPUT);
        EXPECT_TRUE(log.lines().empty()) << log.dump();
        // The host's record is left as it was.
        EXPECT_EQ(out.device_names, host_array);
        EXPECT_EQ(out.device_descriptions, host_array);
        EXPECT_EQ(out.device_count, -7);
    }
}

// Backends come from KAVRI_PLUGIN_PATH/common/lib, whether or not the value ends in a slash;
// a folder without backends leaves an empty device list, which is no failure.
TEST(PluginEntry, BackendsComeFromThePluginPath) {
    const std::string prefix = ggml_prefix();
    const std::string plain = probe_with_plugin_path(prefix);
    EXPECT_EQ(plain.rfind("plugin created\ndevices 0 ", 0), 0u) << plain;
    EXPECT_EQ(plain.find("devices 0 0\n"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("log "), std::string::npos) << plain;
    EXPECT_EQ(probe_with_plugin_path(prefix + "/"), plain);

    const std::string empty_dir = kavri_test::temp_dir("no-backends");
    EXPECT_EQ(probe_with_plugin_path(empty_dir), "plugin created\ndevices 0 0\n");
}

// A host may unload the plug-in once its objects are gone; ggml still holds the plug-in's
// silent log callback, so the library stays mapped and a later ggml message is harmless.
TEST(PluginEntry, UnloadedPluginKeepsGgmlsLogCallbackValid) {
    std::string out;
    const int status = kavri_test::run_command(
        "env KAVRI_PLUGIN_PATH=" + kavri_test::shell_quote(ggml_prefix()) + " " +
            kavri_test::shell_quote(PLUGIN_HOST_PROBE) + " unload 2>&1",
        &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "resident yes, logged after unload\n");
}

// Without the variable there is no plug-in object, only the error line; with ml_log null
// not even that, and nothing goes to the console instead.
TEST(PluginEntry, PluginPathIsRequired) {
    const std::string message = "failed to create kavriml plugin: KAVRI_PLUGIN_PATH is not set";
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(value == nullptr ? "unset" : "empty");
        ScopedEnv env("KAVRI_PLUGIN_PATH", value);
        {
            LogCapture log;
            PluginPtr plugin(create_plugin_export()());
            EXPECT_EQ(plugin, nullptr);
            ASSERT_EQ(log.lines().size(), 1u) << log.dump();
            EXPECT_EQ(log.lines()[0].level, ML_LOG_LEVEL_ERROR);
            EXPECT_EQ(log.lines()[0].text, message);
        }
        NoLog quiet;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        PluginPtr plugin(create_plugin_export()());
        const std::string printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        EXPECT_EQ(plugin, nullptr);
        EXPECT_EQ(printed, "");
    }
}

// What a leak check runs under: plug-in objects and adapters made and dropped in both orders,
// some adapters with a model (created twice, so that the second replaces the first) and a turn.
TEST(PluginEntry, CreateDestroyLoop) {
    const ml_VlmCreateInput in = vlm_host::create_input(vlm_host::shared_model());
    ml_GenerationConfig config = vlm_host::generation_config(1);
    for (int i = 0; i < 20; i++) {
        SCOPED_TRACE(i);
        PluginPtr plugin = make_plugin();
        ASSERT_NE(plugin, nullptr);
        VlmPtr idle(plugin->create_vlm());
        VlmPtr vlm(plugin->create_vlm());
        ASSERT_NE(vlm, nullptr);
        if (i % 2 == 0) {
            plugin.reset();
        }
        if (i % 10 == 0) {
            ASSERT_EQ(vlm->create(&in), ML_SUCCESS);
            ASSERT_EQ(vlm->create(&in), ML_SUCCESS);
            const vlm_host::Turn turn = vlm_host::generate(*vlm, vlm_host::user_turn("Hi"), &config);
            EXPECT_EQ(turn.status, ML_SUCCESS);
            EXPECT_EQ(turn.profile.generated_tokens, 1);
        }
    }
}
