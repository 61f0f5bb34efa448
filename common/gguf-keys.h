// Typed reads of GGUF keys that check the stored type first: ggml's typed getters abort
// on a key of another type, and a model file is outside input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gguf.h"

// Each returns an error message naming the key; empty when the key was read or is absent
// (then the value is left as it was).
std::string gguf_read_u32(const gguf_context* file, const char* key, int32_t& value);  // at most INT32_MAX
std::string gguf_read_f32(const gguf_context* file, const char* key, float& value);
// A setting that only makes sense finite and above 0 (an epsilon, a rotary base): NaN,
// infinities, 0 and negative values are refused, naming the key.
std::string gguf_read_positive_f32(const gguf_context* file, const char* key, float& value);
std::string gguf_read_bool(const gguf_context* file, const char* key, bool& value);
std::string gguf_read_str(const gguf_context* file, const char* key, std::string& value);
// An array of 32-bit integers, signed or unsigned (unsigned values at most INT32_MAX).
std::string gguf_read_i32_array(const gguf_context* file, const char* key, std::vector<int32_t>& value);
