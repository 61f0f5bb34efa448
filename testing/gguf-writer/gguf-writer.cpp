#include "gguf-writer.h"

#include <cstring>
#include <random>
#include <stdexcept>

namespace kavri_fixture {

GgufWriter::GgufWriter() : gguf_(gguf_init_empty()) {}

void GgufWriter::set_u32(const std::string& key, uint32_t v) { gguf_set_val_u32(gguf_.get(), key.c_str(), v); }
void GgufWriter::set_i32(const std::string& key, int32_t v) { gguf_set_val_i32(gguf_.get(), key.c_str(), v); }
void GgufWriter::set_u64(const std::string& key, uint64_t v) { gguf_set_val_u64(gguf_.get(), key.c_str(), v); }
void GgufWriter::set_f32(const std::string& key, float v) { gguf_set_val_f32(gguf_.get(), key.c_str(), v); }
void GgufWriter::set_bool(const std::string& key, bool v) { gguf_set_val_bool(gguf_.get(), key.c_str(), v); }
void GgufWriter::set_str(const std::string& key, const std::string& v) {
    gguf_set_val_str(gguf_.get(), key.c_str(), v.c_str());
}
void GgufWriter::set_arr_i32(const std::string& key, const std::vector<int32_t>& v) {
    gguf_set_arr_data(gguf_.get(), key.c_str(), GGUF_TYPE_INT32, v.data(), v.size());
}
void GgufWriter::set_arr_u32(const std::string& key, const std::vector<uint32_t>& v) {
    gguf_set_arr_data(gguf_.get(), key.c_str(), GGUF_TYPE_UINT32, v.data(), v.size());
}
void GgufWriter::set_arr_f32(const std::string& key, const std::vector<float>& v) {
    gguf_set_arr_data(gguf_.get(), key.c_str(), GGUF_TYPE_FLOAT32, v.data(), v.size());
}
void GgufWriter::set_arr_str(const std::string& key, const std::vector<std::string>& v) {
    std::vector<const char*> ptrs;
    for (const auto& s : v) {
        ptrs.push_back(s.c_str());
    }
    gguf_set_arr_str(gguf_.get(), key.c_str(), ptrs.data(), ptrs.size());
}

ggml_tensor* GgufWriter::new_tensor(const std::string& name, const Shape& ne, ggml_type type) {
    if (ne.empty() || ne.size() > GGML_MAX_DIMS) {
        throw std::invalid_argument("tensor " + name + ": rank must be 1 to 4");
    }
    int64_t full[GGML_MAX_DIMS] = {1, 1, 1, 1};
    for (size_t i = 0; i < ne.size(); i++) {
        full[i] = ne[i];
    }
    const size_t bytes = ggml_row_size(type, full[0]) * full[1] * full[2] * full[3];
    ggml_init_params params = {bytes + ggml_tensor_overhead() + 64, nullptr, false};
    data_.emplace_back(ggml_init(params));
    ggml_tensor* t = ggml_new_tensor(data_.back().get(), type, static_cast<int>(ne.size()), ne.data());
    ggml_set_name(t, name.c_str());
    return t;
}

void GgufWriter::add_tensor(const std::string& name, const Shape& ne, const std::vector<float>& values,
                            ggml_type type) {
    ggml_tensor* t = new_tensor(name, ne, type);
    const int64_t n = ggml_nelements(t);
    if (static_cast<int64_t>(values.size()) != n) {
        throw std::invalid_argument("tensor " + name + ": " + std::to_string(values.size()) + " values for " +
                                    std::to_string(n) + " elements");
    }
    if (type == GGML_TYPE_F32) {
        std::memcpy(t->data, values.data(), n * sizeof(float));
    } else {
        ggml_quantize_chunk(type, values.data(), t->data, 0, n / t->ne[0], t->ne[0], nullptr);
    }
    gguf_add_tensor(gguf_.get(), t);
}

void GgufWriter::add_raw_tensor(const std::string& name, const Shape& ne, ggml_type type, const void* data,
                                size_t nbytes) {
    ggml_tensor* t = new_tensor(name, ne, type);
    if (nbytes != ggml_nbytes(t)) {
        throw std::invalid_argument("tensor " + name + ": " + std::to_string(nbytes) + " bytes for " +
                                    std::to_string(ggml_nbytes(t)));
    }
    std::memcpy(t->data, data, nbytes);
    gguf_add_tensor(gguf_.get(), t);
}

std::vector<float> GgufWriter::add_random_tensor(const std::string& name, const Shape& ne, float scale,
                                                 uint32_t seed, ggml_type type) {
    int64_t n = 1;
    for (int64_t d : ne) {
        n *= d;
    }
    std::vector<float> values = random_values(static_cast<size_t>(n), scale, seed);
    add_tensor(name, ne, values, type);
    return values;
}

size_t GgufWriter::n_tensors() const { return static_cast<size_t>(gguf_get_n_tensors(gguf_.get())); }

void GgufWriter::write(const std::string& path) const {
    if (!gguf_write_to_file(gguf_.get(), path.c_str(), false)) {
        throw std::runtime_error("cannot write GGUF file " + path);
    }
}

std::vector<float> random_values(size_t n, float scale, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (auto& x : v) {
        x = dist(rng);
    }
    return v;
}

std::vector<float> stored_values(std::vector<float> values, const Shape& ne, ggml_type type) {
    if (type == GGML_TYPE_F32) {
        return values;
    }
    const int64_t row = ne[0];
    const int64_t rows = static_cast<int64_t>(values.size()) / row;
    std::vector<char> buf(ggml_row_size(type, row) * rows);
    ggml_quantize_chunk(type, values.data(), buf.data(), 0, rows, row, nullptr);
    ggml_get_type_traits(type)->to_float(buf.data(), values.data(), static_cast<int64_t>(values.size()));
    return values;
}

}  // namespace kavri_fixture
