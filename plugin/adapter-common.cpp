#include "adapter-common.h"

#include <filesystem>

namespace kavri {

int32_t check_required_path(const std::string& path, const char* label) {
    if (path.empty()) {
        log_formatted(ML_LOG_LEVEL_ERROR, "{} path is required", label);
        return ML_ERROR_INVALID_INPUT;
    }
    if (!std::filesystem::exists(path)) {
        log_formatted(ML_LOG_LEVEL_ERROR, "{} not found: {}", label, path);
        return ML_ERROR_FILE_NOT_FOUND;
    }
    return ML_SUCCESS;
}

}  // namespace kavri
