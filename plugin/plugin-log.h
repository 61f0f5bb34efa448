// The plug-in's one road to the host's log: fixed texts and {fmt} messages, each handed
// to ml_log at the moment it is made. Nothing is formatted while the host listens to nothing.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "kavri-plugin.h"

namespace kavri {

// One load of the host's hook per message. Adapters log from whichever host thread calls
// them, so the load is atomic: a host that swaps the hook with an atomic store while they run
// is no data race, and a message never sees half a pointer.
inline ml_LogFunction current_log_sink() { return __atomic_load_n(&ml_log, __ATOMIC_RELAXED); }

inline void log_message(ml_LogLevel level, const char* text) {
    const ml_LogFunction sink = current_log_sink();
    if (sink != nullptr) {
        sink(level, text);
    }
}

namespace detail {

template <typename T>
std::string render_argument(const T& value) {
    static_assert(std::is_integral<T>::value || std::is_convertible<const T&, std::string>::value ||
                      std::is_convertible<const T&, const char*>::value,
                  "log arguments are strings or integers");
    if constexpr (std::is_convertible<const T&, const char*>::value) {
        const char* text = value;
        return text == nullptr ? std::string("(null)") : std::string(text);
    } else {
        return fmt::format("{}", value);
    }
}

}  // namespace detail

// `format` holds one "{}" per argument; arguments are C strings, std::string or integers.
template <typename... Args>
void log_formatted(ml_LogLevel level, const char* format, const Args&... args) {
    static_assert(sizeof...(Args) >= 1 && sizeof...(Args) <= 5, "one to five arguments");
    const ml_LogFunction sink = current_log_sink();
    if (sink == nullptr) {
        return;
    }
    std::string text;
    try {
        text = fmt::format(fmt::runtime(format), detail::render_argument(args)...);
    } catch (...) {
        return;  // a message that cannot be made is dropped; the caller's status still tells
    }
    sink(level, text.c_str());
}

}  // namespace kavri
