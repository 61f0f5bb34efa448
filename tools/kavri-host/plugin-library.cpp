#include "plugin-library.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace kavri_host {

namespace {

bool g_verbose = false;

const char* level_prefix(ml_LogLevel level) {
    switch (level) {
        case ML_LOG_LEVEL_INFO:
            return "[info]";
        case ML_LOG_LEVEL_WARN:
            return "[warn]";
        case ML_LOG_LEVEL_ERROR:
            return "[error]";
    }
    return level < ML_LOG_LEVEL_WARN ? "[debug]" : "[error]";
}

void print_log(ml_LogLevel level, const char* text) {
    if (level < ML_LOG_LEVEL_WARN && !g_verbose) {
        return;
    }
    std::fprintf(stderr, "%s %s\n", level_prefix(level), text != nullptr ? text : "");
}

void* find_symbol(void* handle, const std::string& path, const char* name) {
    dlerror();
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        const char* why = dlerror();
        throw HostError(path + " is not a kavri plug-in: no " + name + (why != nullptr ? std::string(" (") + why + ")" : ""));
    }
    return symbol;
}

}  // namespace

std::string status_text(int32_t status) {
    static const std::pair<int32_t, const char*> names[] = {
        {ML_SUCCESS, "ML_SUCCESS"},
        {ML_ERROR_GENERAL, "ML_ERROR_GENERAL"},
        {ML_ERROR_INVALID_INPUT, "ML_ERROR_INVALID_INPUT"},
        {ML_ERROR_OUT_OF_MEMORY, "ML_ERROR_OUT_OF_MEMORY"},
        {ML_ERROR_FILE_NOT_FOUND, "ML_ERROR_FILE_NOT_FOUND"},
        {ML_ERROR_NOT_INITIALIZED, "ML_ERROR_NOT_INITIALIZED"},
        {ML_ERROR_UNSUPPORTED_MODEL, "ML_ERROR_UNSUPPORTED_MODEL"},
        {ML_ERROR_MODEL_LOAD_FAILED, "ML_ERROR_MODEL_LOAD_FAILED"},
        {ML_ERROR_CONTEXT_LENGTH_EXCEEDED, "ML_ERROR_CONTEXT_LENGTH_EXCEEDED"},
        {ML_ERROR_GENERATION_FAILED, "ML_ERROR_GENERATION_FAILED"},
        {ML_ERROR_RERANK_FAILED, "ML_ERROR_RERANK_FAILED"},
        {ML_ERROR_OCR_FAILED, "ML_ERROR_OCR_FAILED"},
    };
    for (const auto& [code, name] : names) {
        if (code == status) {
            return std::string(name) + " (" + std::to_string(status) + ")";
        }
    }
    return "status " + std::to_string(status);
}

void check_status(int32_t status, const char* operation) {
    if (status < 0) {
        throw HostError(std::string(operation) + " failed: " + status_text(status));
    }
}

void require_file(const std::string& path, const char* what) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error) || !std::ifstream(path)) {
        throw HostError(std::string("cannot read the ") + what + " '" + path + "'");
    }
}

void log_info(const std::string& text) {
    print_log(ML_LOG_LEVEL_INFO, text.c_str());
}

void install_log(bool verbose) {
    g_verbose = verbose;
    ml_log = print_log;
}

std::string default_plugin_path() {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        throw HostError("cannot find this program's folder (" + error.message() + "); give --plugin PATH");
    }
    return (exe.parent_path().parent_path() / "lib" / KAVRI_PLUGIN_FILE).string();
}

void PluginLibrary::CloseLibrary::operator()(void* handle) const {
    dlclose(handle);
}

PluginLibrary::PluginLibrary(const std::string& path) {
    handle_.reset(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!handle_) {
        const char* why = dlerror();
        throw HostError("cannot load the plug-in: " + std::string(why != nullptr ? why : path));
    }
    const auto plugin_id = reinterpret_cast<kavri_plugin_id_fn>(find_symbol(handle_.get(), path, "plugin_id"));
    const auto create_plugin = reinterpret_cast<kavri_create_plugin_fn>(find_symbol(handle_.get(), path, "create_plugin"));
    const char* id = plugin_id();
    id_ = id != nullptr ? id : "";
    plugin_.reset(create_plugin());
    if (!plugin_) {
        throw HostError("the plug-in " + path + " could not create its plug-in object"
                        " (is KAVRI_PLUGIN_PATH the ggml prefix?)");
    }
    log_info("loaded plug-in '" + id_ + "' from " + path);
}

}  // namespace kavri_host
