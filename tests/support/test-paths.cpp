#include "test-paths.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kavri_test {

std::string backend_dir() {
    if (const char* p = std::getenv("KAVRI_PLUGIN_PATH"); p && *p) {
        return (std::filesystem::path(p) / "common" / "lib").string();
    }
    return KAVRI_GGML_BACKEND_DIR;
}

std::string python() { return KAVRI_PYTHON; }

std::string source_dir() { return KAVRI_SOURCE_DIR; }

namespace {

// ctest runs the cases of one executable as parallel processes: each process gets folders
// of its own, removed when it exits (KAVRI_KEEP_TEST_TMP keeps them for inspection).
struct TempDirs {
    std::vector<std::filesystem::path> made;
    ~TempDirs() {
        if (std::getenv("KAVRI_KEEP_TEST_TMP") != nullptr) {
            return;
        }
        std::error_code ec;
        for (const auto& dir : made) {
            std::filesystem::remove_all(dir, ec);
        }
    }
};

}  // namespace

std::string temp_dir(const std::string& name) {
    static TempDirs dirs;
    std::filesystem::path base;
    if (const char* p = std::getenv("KAVRI_TEST_TMP"); p && *p) {
        base = p;
    } else {
        base = std::filesystem::temp_directory_path() / "kavri-tests";
    }
    auto dir = base / (name + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    dirs.made.push_back(dir);
    return dir.string();
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

int run_command(const std::string& cmd, std::string* out) {
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) {
        return -1;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        if (out) {
            out->append(buf, n);
        }
    }
    int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kavri_test
