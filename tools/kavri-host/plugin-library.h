// The plug-in as a host reaches it: a shared library opened with dlopen, its two exports
// looked up by name, its messages received through the bridge's ml_log hook.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "kavri-plugin.h"

namespace kavri_host {

// A failure of the plug-in or of the host's own files; main prints it and exits with 1.
struct HostError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Memory the plug-in allocated with malloc and handed to the host, which frees it.
struct FreeMemory {
    void operator()(void* memory) const { std::free(memory); }
};
template <typename T>
using PluginMemory = std::unique_ptr<T, FreeMemory>;

// "ML_ERROR_FILE_NOT_FOUND (-100004)"; unknown codes are shown by number.
std::string status_text(int32_t status);

// Throws HostError naming the operation and the status when the status is negative.
void check_status(int32_t status, const char* operation);

// Throws HostError unless `path` is a regular file the host can read; `what` names it.
void require_file(const std::string& path, const char* what);

// A message of the host itself, printed like the plug-in's info messages.
void log_info(const std::string& text);

// Installs a log hook that writes "[warn] ..." and "[error] ..." lines to standard error,
// and "[info] ..." lines only when verbose.
void install_log(bool verbose);

// The plug-in built beside this program: ../lib/<library file> from the executable's folder.
std::string default_plugin_path();

class PluginLibrary {
   public:
    // Opens the library, checks its identifier and creates the plug-in object.
    explicit PluginLibrary(const std::string& path);

    kavri::Plugin& plugin() { return *plugin_; }
    const std::string& id() const { return id_; }

   private:
    struct CloseLibrary {
        void operator()(void* handle) const;
    };
    // Declared first so that the plug-in object is deleted before its code is unloaded.
    std::unique_ptr<void, CloseLibrary> handle_;
    std::string id_;
    std::unique_ptr<kavri::Plugin> plugin_;
};

}  // namespace kavri_host
