// KAVRI_PLUGIN_PATH naming a folder without ggml's backends: the plug-in object is made and
// lists no device, and each adapter's create fails with the creation-failure status and a
// message that names the folder searched; a second create fails the same way.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ocr-host.h"
#include "plugin-host.h"
#include "rerank-host.h"
#include "test-paths.h"

namespace {

struct ProbeRun {
    int status = -1;
    std::string out, err;
};

ProbeRun run_probe(const std::string& plugin_path, const std::string& err_file) {
    ProbeRun run;
    run.status = kavri_test::run_command("env KAVRI_PLUGIN_PATH=" + kavri_test::shell_quote(plugin_path) + " " +
                                             kavri_test::shell_quote(PLUGIN_NO_BACKEND_PROBE) + " 2>" +
                                             kavri_test::shell_quote(err_file),
                                         &run.out);
    std::ifstream in(err_file);
    std::ostringstream err;
    err << in.rdbuf();
    run.err = err.str();
    return run;
}

}  // namespace

TEST(PluginBackendFolder, EveryAdapterNamesTheFolderSearched) {
    const std::string dir = kavri_test::temp_dir("backend-folder");
    const std::string status = std::to_string(ML_ERROR_MODEL_LOAD_FAILED);
    const std::string rerank_model = rerank_host::shared_files().model;
    struct Case {
        const char* name;
        std::string plugin_path;
        std::string searched;
    };
    const Case cases[] = {
        {"empty folder", dir, dir + "/common/lib"},
        {"trailing slash", dir + "/", dir + "/common/lib"},
        {"missing folder", dir + "/absent", dir + "/absent/common/lib"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string missing = "no CPU backend found in " + c.searched + " ($KAVRI_PLUGIN_PATH/common/lib)";
        const ProbeRun run = run_probe(c.plugin_path, dir + "/stderr.txt");
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        std::string expected;
        for (int round = 0; round < 2; round++) {
            expected += "vlm " + status + "\nlog 4 Exception during VLM creation: " + missing + "\n";
        }
        for (int round = 0; round < 2; round++) {
            expected += "ocr " + status + "\nlog 4 Exception during pipeline creation: " + missing + "\n";
        }
        // The reranker's library gives its reason on the standard error stream only.
        for (int round = 0; round < 2; round++) {
            expected += "reranker " + status + "\nlog 4 Failed to load model from: " + rerank_model + "\n";
        }
        EXPECT_EQ(run.out, expected);
        EXPECT_NE(run.err.find("oskel-rerank: cannot load " + rerank_model + ": " + missing + "\n"), std::string::npos)
            << run.err;
    }
}
