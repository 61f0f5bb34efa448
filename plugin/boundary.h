// Nothing thrown inside the plug-in reaches the host: each operation that does real work
// runs through `guarded`, which logs the operation's own message and returns its code.
#pragma once

#include <cstdint>
#include <exception>
#include <utility>

#include "plugin-log.h"

namespace kavri {

// `exception_format` holds one "{}" for the exception's text.
template <typename Fn>
int32_t guarded(const char* exception_format, int32_t code, Fn&& fn) noexcept {
    try {
        return std::forward<Fn>(fn)();
    } catch (const std::exception& e) {
        log_formatted(ML_LOG_LEVEL_ERROR, exception_format, e.what());
    } catch (...) {
        log_formatted(ML_LOG_LEVEL_ERROR, exception_format, "unknown exception");
    }
    return code;
}

}  // namespace kavri
