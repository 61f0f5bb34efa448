// The plug-in's entry points and the object a host gets from create_plugin.
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>

#include "ggml-backend.h"
#include "ggml.h"
#include "kavri-plugin.h"
#include "plugin-log.h"
#include "cv-adapter.h"
#include "reranker-adapter.h"
#include "vlm-adapter.h"

#define KAVRI_PLUGIN_API extern "C" __attribute__((visibility("default")))

namespace kavri {

namespace {

void discard_ggml_log(ggml_log_level, const char*, void*) {}

// ggml's backend registry is process-wide and takes no lock: two loads at once may register
// one backend twice or grow its lists under a reader. Each folder is therefore loaded once
// per process, under a lock, so that plug-in objects made while adapters of earlier ones
// work leave the registry alone.
void load_backends_once(const std::string& folder) {
    static std::mutex mutex;
    static std::set<std::string> loaded;
    std::lock_guard<std::mutex> lock(mutex);
    if (loaded.count(folder) != 0) {
        return;
    }
    ggml_backend_load_all_from_path(folder.c_str());
    loaded.insert(folder);
}

}  // namespace

class KavriMLPlugin : public Plugin {
   public:
    KavriMLPlugin() {
        ggml_log_set(discard_ggml_log, nullptr);
        const char* root = std::getenv("KAVRI_PLUGIN_PATH");
        if (root == nullptr || *root == '\0') {
            throw std::runtime_error("KAVRI_PLUGIN_PATH is not set");
        }
        const std::filesystem::path folder = std::filesystem::path(root) / "common/lib";
        load_backends_once(folder.string());
    }

    int32_t get_device_list(const ml_GetDeviceListInput* in, ml_GetDeviceListOutput* out) override {
        if (in == nullptr || out == nullptr) {
            return ML_ERROR_INVALID_INPUT;
        }
        const size_t n = ggml_backend_dev_count();
        // At least one byte each, so that no devices is not mistaken for a failed allocation.
        char** names = static_cast<char**>(std::malloc(n > 0 ? n * sizeof(char*) : 1));
        char** descriptions = static_cast<char**>(std::malloc(n > 0 ? n * sizeof(char*) : 1));
        if (names == nullptr || descriptions == nullptr) {
            std::free(names);
            std::free(descriptions);
            return ML_ERROR_OUT_OF_MEMORY;
        }
        for (size_t i = 0; i < n; i++) {
            ggml_backend_dev_t device = ggml_backend_dev_get(i);
            names[i] = const_cast<char*>(ggml_backend_dev_name(device));
            descriptions[i] = const_cast<char*>(ggml_backend_dev_description(device));
        }
        out->device_names = names;
        out->device_descriptions = descriptions;
        out->device_count = static_cast<int32_t>(n);
        return ML_SUCCESS;
    }

    void* create_kind_2() override { return no_model_kind(); }
    IVlm* create_vlm() override { return new (std::nothrow) KavriMLVlm(); }
    void* create_kind_4() override { return no_model_kind(); }
    IReranker* create_reranker() override { return new (std::nothrow) KavriMLReranker(); }
    void* create_kind_6() override { return no_model_kind(); }
    void* create_kind_7() override { return no_model_kind(); }
    ICv* create_cv() override { return new (std::nothrow) KavriMLCv(); }
    void* create_kind_9() override { return no_model_kind(); }
    void* create_kind_10() override { return no_model_kind(); }

   private:
    static void* no_model_kind() { return nullptr; }
};

}  // namespace kavri

KAVRI_PLUGIN_API kavri::Plugin* create_plugin() {
    try {
        return new kavri::KavriMLPlugin();
    } catch (const std::exception& e) {
        kavri::log_formatted(ML_LOG_LEVEL_ERROR, "failed to create kavriml plugin: {}", e.what());
    } catch (...) {
        kavri::log_formatted(ML_LOG_LEVEL_ERROR, "failed to create kavriml plugin: {}", "unknown exception");
    }
    return nullptr;
}

KAVRI_PLUGIN_API const char* plugin_id() { return "kavriml"; }
