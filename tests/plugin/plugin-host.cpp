/*
 * Opens the plug-in library once, takes its create_plugin and plugin_id exports, and builds
 * plug-in objects and adapters from them. LogCapture replaces the global ml_log hook with its own
 * recorder while it lives, and nested captures restore each other in reverse order. ScopedEnv sets
 * or clears one environment variable and puts the old state back. expect_refusal runs a refusing
 * call twice: once comparing its status and logged lines, and once with logging off, checking that
 * none of the expected text reaches stdout or stderr.
 */
#include "plugin-host.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace plugin_host {

namespace {

struct Exports {
    kavri_create_plugin_fn create_plugin = nullptr;
    kavri_plugin_id_fn plugin_id = nullptr;
};

// A missing export throws with its name, so a wrong library fails on first use with a readable
// message.
void* find_export(void* handle, const char* name) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        throw std::runtime_error(std::string("the plug-in has no export ") + name);
    }
    return symbol;
}

const Exports& exports() {
    // The library handle is never closed, so both function pointers stay valid for the process. If
    // the lambda throws, the static is not initialized, and the next call tries again.
    static const Exports loaded = [] {
        void* handle = dlopen(KAVRI_PLUGIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = dlerror();
            // Uses dlerror's message, falling back to the library path when there is none.
            throw std::runtime_error(std::string("cannot open the plug-in: ") + (why ? why : KAVRI_PLUGIN_LIBRARY));
        }
        Exports e;
        e.create_plugin = reinterpret_cast<kavri_create_plugin_fn>(find_export(handle, "create_plugin"));
        e.plugin_id = reinterpret_cast<kavri_plugin_id_fn>(find_export(handle, "plugin_id"));
        return e;
    }();
    return loaded;
}

}  // namespace

kavri_create_plugin_fn create_plugin_export() { return exports().create_plugin; }

kavri_plugin_id_fn plugin_id_export() { return exports().plugin_id; }

std::string ggml_prefix() { return KAVRI_GGML_PREFIX; }

// Only an unset or empty KAVRI_PLUGIN_PATH is replaced, so a value given by the environment wins.
void ensure_plugin_path() {
    const char* set = std::getenv("KAVRI_PLUGIN_PATH");
    if (set == nullptr || *set == '\0') {
        setenv("KAVRI_PLUGIN_PATH", KAVRI_GGML_PREFIX, 1);
    }
}

PluginPtr make_plugin() {
    ensure_plugin_path();
    return PluginPtr(create_plugin_export()());
}

VlmPtr make_vlm() {
    // make_plugin can return null. Each factory then returns a null adapter instead of calling
    // through it.
    PluginPtr plugin = make_plugin();
    return VlmPtr(plugin ? plugin->create_vlm() : nullptr);
}

CvPtr make_cv() {
    PluginPtr plugin = make_plugin();
    return CvPtr(plugin ? plugin->create_cv() : nullptr);
}

RerankerPtr make_reranker() {
    PluginPtr plugin = make_plugin();
    return RerankerPtr(plugin ? plugin->create_reranker() : nullptr);
}

LogCapture* LogCapture::active_ = nullptr;

// Saves both the current hook and the current innermost capture, so captures can nest.
LogCapture::LogCapture() : previous_(ml_log), outer_(active_) {
    active_ = this;
    ml_log = &LogCapture::record;
}

// Restores both saved values. Captures must therefore be destroyed in reverse order of creation,
// as scoped objects are.
LogCapture::~LogCapture() {
    active_ = outer_;
    ml_log = previous_;
}

// Appends only to the innermost capture; outer ones miss lines logged while an inner one is
// active. A null text is stored as "(null)".
void LogCapture::record(ml_LogLevel level, const char* text) {
    if (active_ != nullptr) {
        active_->lines_.push_back({level, text != nullptr ? text : "(null)"});
    }
}

bool LogCapture::has(ml_LogLevel level, const std::string& text) const { return index_of(level, text) >= 0; }

std::vector<LogLine> LogCapture::starting_with(const std::string& prefix) const {
    std::vector<LogLine> found;
    for (const LogLine& line : lines_) {
        // Matches lines that start with prefix. A line shorter than the prefix compares unequal
        // and is left out.
        if (line.text.compare(0, prefix.size(), prefix) == 0) {
            found.push_back(line);
        }
    }
    return found;
}

// Returns the index of the first line whose level and text both match exactly, or -1 when none
// does.
int LogCapture::index_of(ml_LogLevel level, const std::string& text) const {
    for (size_t i = 0; i < lines_.size(); i++) {
        if (lines_[i].level == level && lines_[i].text == text) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::string LogCapture::dump() const {
    std::string all;
    for (const LogLine& line : lines_) {
        all += "[" + std::to_string(static_cast<int>(line.level)) + "] " + line.text + "\n";
    }
    return all;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied at once, since the pointer getenv returns may not survive the setenv
    // below.
    if (const char* old = std::getenv(name)) {
        previous_ = old;
    }
    // A null value means the variable is removed for the object's lifetime.
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

namespace {

bool line_matches(const LogLine& expected, const LogLine& actual) {
    if (expected.level != actual.level) {
        return false;
    }
    const std::string& text = expected.text;
    // A trailing '*' turns the expected text into a prefix: "cannot*" matches any line at that
    // level starting with "cannot".
    if (!text.empty() && text.back() == '*') {
        return actual.text.compare(0, text.size() - 1, text, 0, text.size() - 1) == 0;
    }
    return actual.text == text;
}

}  // namespace

void expect_refusal(const Refusal& refusal) {
    SCOPED_TRACE(refusal.name);
    {
        LogCapture log;
        EXPECT_EQ(refusal.call(), refusal.status);
        std::vector<LogLine> compared;
        for (const LogLine& line : log.lines()) {
            // Lines below refusal.from are dropped. The rest must match the expected lines one for
            // one, in order and in number.
            if (line.level >= refusal.from) {
                compared.push_back(line);
            }
        }
        bool same = compared.size() == refusal.lines.size();
        for (size_t i = 0; same && i < refusal.lines.size(); i++) {
            same = line_matches(refusal.lines[i], compared[i]);
        }
        // On a mismatch, the whole capture is printed, including the lines below refusal.from.
        EXPECT_TRUE(same) << "logged:\n" << log.dump();
    }
    // The second call runs with quiet in place and captures both stdout and stderr, so text that
    // ml_log would have received and that was instead printed shows up in printed.
    NoLog quiet;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int32_t status = refusal.call();
    const std::string printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, refusal.status) << "with ml_log null";
    for (const LogLine& line : refusal.lines) {
        std::string text = line.text;
        // The '*' is stripped, so the check looks for the fixed part of a prefix pattern.
        if (!text.empty() && text.back() == '*') {
            text.pop_back();
        }
        EXPECT_EQ(printed.find(text), std::string::npos) << "printed with ml_log null:\n" << printed;
    }
}

}  // namespace plugin_host
