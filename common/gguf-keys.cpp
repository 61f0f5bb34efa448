/*
 * Reads one GGUF key of a given type into a caller's variable and returns the error text, empty
 * when all went well. Each reader goes through find_typed first, so a key of the wrong type
 * becomes a message instead of reaching ggml's typed getter. An absent key or any error leaves the
 * caller's value as it was.
 */
#include "gguf-keys.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <sstream>

namespace {

// The key's id, or -1 when absent; a present key of another type sets `error`.
int64_t find_typed(const gguf_context* file, const char* key, gguf_type expected, const char* expected_name,
                   std::string& error) {
    // A negative id means the key is absent; find_typed passes -1 on with `error` still empty, and
    // a key of the wrong type also gets -1 but with `error` set.
    const int64_t id = gguf_find_key(file, key);
    if (id >= 0 && gguf_get_kv_type(file, id) != expected) {
        error = std::string("GGUF key ") + key + " has type " + gguf_type_name(gguf_get_kv_type(file, id)) +
                ", expected " + expected_name;
        return -1;
    }
    return id;
}

}  // namespace

std::string gguf_read_u32(const gguf_context* file, const char* key, int32_t& value) {
    std::string error;
    const int64_t id = find_typed(file, key, GGUF_TYPE_UINT32, "u32", error);
    if (id >= 0) {
        const uint32_t v = gguf_get_val_u32(file, id);
        // A u32 that won't fit the int32_t output is refused with no value written; for example,
        // 3000000000 gives the out-of-range message.
        if (v > static_cast<uint32_t>(INT32_MAX)) {
            return std::string("GGUF key ") + key + " is out of range: " + std::to_string(v);
        }
        value = static_cast<int32_t>(v);
    }
    return error;
}

std::string gguf_read_f32(const gguf_context* file, const char* key, float& value) {
    std::string error;
    const int64_t id = find_typed(file, key, GGUF_TYPE_FLOAT32, "f32", error);
    if (id >= 0) {
        value = gguf_get_val_f32(file, id);
    }
    return error;
}

std::string gguf_read_positive_f32(const gguf_context* file, const char* key, float& value) {
    // Reading into a copy keeps the caller's value unchanged on refusal. When the key is absent,
    // the caller's own value is what gets checked below.
    float v = value;
    std::string error = gguf_read_f32(file, key, v);
    if (!error.empty()) {
        return error;
    }
    if (!std::isfinite(v) || v <= 0.0f) {
        std::ostringstream shown;
        shown << v;
        return std::string("GGUF key ") + key + " must be a finite number above 0, got " + shown.str();
    }
    value = v;
    return "";
}

std::string gguf_read_bool(const gguf_context* file, const char* key, bool& value) {
    std::string error;
    const int64_t id = find_typed(file, key, GGUF_TYPE_BOOL, "bool", error);
    if (id >= 0) {
        value = gguf_get_val_bool(file, id);
    }
    return error;
}

std::string gguf_read_str(const gguf_context* file, const char* key, std::string& value) {
    std::string error;
    const int64_t id = find_typed(file, key, GGUF_TYPE_STRING, "str", error);
    if (id >= 0) {
        value = gguf_get_val_str(file, id);
    }
    return error;
}

std::string gguf_read_i32_array(const gguf_context* file, const char* key, std::vector<int32_t>& value) {
    std::string error;
    const int64_t id = find_typed(file, key, GGUF_TYPE_ARRAY, "an array of i32", error);
    if (id < 0) {
        return error;
    }
    const gguf_type elem = gguf_get_arr_type(file, id);
    if (elem != GGUF_TYPE_INT32 && elem != GGUF_TYPE_UINT32) {
        return std::string("GGUF key ") + key + " holds " + gguf_type_name(elem) + " elements, expected i32";
    }
    const size_t n = gguf_get_arr_n(file, id);
    std::vector<int32_t> v(n);
    if (n > 0) {
        // The element bytes are copied as they are for both element types, so a u32 above
        // INT32_MAX comes out as a negative int32_t.
        std::memcpy(v.data(), gguf_get_arr_data(file, id), n * sizeof(int32_t));
    }
    // A negative value here can only be such a large u32, for example 0x80000000, so it is
    // refused.
    if (elem == GGUF_TYPE_UINT32) {
        for (int32_t x : v) {
            if (x < 0) {
                return std::string("GGUF key ") + key + " holds a value out of range";
            }
        }
    }
    // The array is assigned only after every check has passed.
    value = std::move(v);
    return "";
}
