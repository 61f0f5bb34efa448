#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "ggml.h"
#include "test-paths.h"

namespace {

// Backends are loaded once per process, before any test creates one.
class BackendEnvironment : public ::testing::Environment {
   public:
    void SetUp() override {
        ggml_log_set([](ggml_log_level level, const char* text, void*) {
            if (level >= GGML_LOG_LEVEL_WARN) {
                fputs(text, stderr);
            }
        }, nullptr);
        ggml_backend_load_all_from_path(kavri_test::backend_dir().c_str());
        ASSERT_GT(ggml_backend_dev_count(), 0u) << "no ggml backend found in " << kavri_test::backend_dir();
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new BackendEnvironment);
    return RUN_ALL_TESTS();
}
