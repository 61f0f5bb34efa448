// The plug-in as a host reaches it: the shared library opened with dlopen, its two exports
// found with dlsym, and the bridge's ml_log hook pointed at a recorder.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavri-plugin.h"

namespace plugin_host {

// The exports of the built plug-in. The library is opened once and never closed: ggml keeps
// the log callback that the plug-in installs, which lives in the plug-in's code.
kavri_create_plugin_fn create_plugin_export();
kavri_plugin_id_fn plugin_id_export();

// The ggml prefix whose common/lib folder holds the backends (what KAVRI_PLUGIN_PATH names).
std::string ggml_prefix();

// Sets KAVRI_PLUGIN_PATH to the ggml prefix unless the environment already names a folder.
void ensure_plugin_path();

using PluginPtr = std::unique_ptr<kavri::Plugin>;
using VlmPtr = std::unique_ptr<kavri::IVlm>;
using CvPtr = std::unique_ptr<kavri::ICv>;
using RerankerPtr = std::unique_ptr<kavri::IReranker>;

// A plug-in object from create_plugin (null when it fails), with KAVRI_PLUGIN_PATH set.
PluginPtr make_plugin();
// A new adapter from a new plug-in object; the plug-in object is gone before it returns,
// as a host may drop it once it holds its adapters.
VlmPtr make_vlm();
CvPtr make_cv();
RerankerPtr make_reranker();

struct LogLine {
    ml_LogLevel level;
    std::string text;
};

// ml_log records every line while the capture lives; the previous hook comes back after.
class LogCapture {
   public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<LogLine>& lines() const { return lines_; }
    bool has(ml_LogLevel level, const std::string& text) const;
    // Lines whose text starts with `prefix`, at any level.
    std::vector<LogLine> starting_with(const std::string& prefix) const;
    // Index of the first line with this level and text, -1 when there is none.
    int index_of(ml_LogLevel level, const std::string& text) const;
    void clear() { lines_.clear(); }
    // Every line, one a line, for failure messages.
    std::string dump() const;

   private:
    static void record(ml_LogLevel level, const char* text);
    static LogCapture* active_;
    std::vector<LogLine> lines_;
    ml_LogFunction previous_;
    LogCapture* outer_;
};

// ml_log is null while this lives, as in a host that never set it.
class NoLog {
   public:
    NoLog() : previous_(ml_log) { ml_log = nullptr; }
    ~NoLog() { ml_log = previous_; }
    NoLog(const NoLog&) = delete;
    NoLog& operator=(const NoLog&) = delete;

   private:
    ml_LogFunction previous_;
};

// One environment variable set (or unset, for a null value) while this lives.
class ScopedEnv {
   public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

   private:
    std::string name_;
    std::optional<std::string> previous_;
};

// A call the plug-in must refuse: its status and every log line it leaves from level
// `from` up. A text that ends in '*' matches lines that start with the text before it.
struct Refusal {
    const char* name;
    std::function<int32_t()> call;
    int32_t status;
    std::vector<LogLine> lines;
    ml_LogLevel from = ML_LOG_LEVEL_INFO;
};

// Runs the call twice: with the log captured (status and lines as listed), then with ml_log
// null (the same status, and none of the lines' texts on standard output or error).
void expect_refusal(const Refusal& refusal);

}  // namespace plugin_host
