#pragma once
#include <string>

namespace kavri_test {

// Folder holding ggml's backend modules (KAVRI_PLUGIN_PATH/common/lib wins when set).
std::string backend_dir();
// Interpreter that has numpy (and torch) for reference checks.
std::string python();
std::string source_dir();
// A fresh folder for one test process's files, removed when the process exits.
std::string temp_dir(const std::string& name);
// Single-quoted for the shell, so that a path cannot change what a command does.
std::string shell_quote(const std::string& s);
// Runs a command, returns its exit status and captures standard output.
int run_command(const std::string& cmd, std::string* out = nullptr);

}  // namespace kavri_test
