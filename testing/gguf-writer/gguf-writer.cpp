#include "gguf-writer.h"

#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace kavri_fixture {

GgufWriter::GgufWriter() : gguf_(gguf_init_empty()) {}

GgufWriter::GgufWriter(TensorFaults faults) : faults_(std::move(faults)), gguf_(gguf_init_empty()) {
    if (!faults_.extra.empty()) {
        const int32_t ids[] = {0, 1, 2, 3};
        ggml_tensor* t = new_tensor(faults_.extra, {4}, GGML_TYPE_I32);
        std::memcpy(t->data, ids, sizeof(ids));
        gguf_add_tensor(gguf_.get(), t);
    }
}

bool GgufWriter::apply_fault(const std::string& name, const Shape& ne, ggml_type type,
                             const std::vector<float>* values) {
    if (name == faults_.omit) {
        return true;
    }
    const bool reshaped = name == faults_.wrong_shape;
    const bool retyped = name == faults_.wrong_type;
    if (!reshaped && !retyped) {
        return false;
    }
    Shape shape = ne;
    if (reshaped) {
        if (faults_.shape.empty()) {
            shape[0] += 1;
        } else {
            shape = faults_.shape;
        }
    }
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    std::vector<float> v = values != nullptr ? *values : std::vector<float>();
    v.resize(static_cast<size_t>(n), 0.0f);
    if (retyped) {
        type = faults_.type;
    } else if (values == nullptr) {
        type = GGML_TYPE_I32;  // raw data reshaped: zeros of an integer type keep any size valid
    }
    add_encoded(name, shape, type, std::move(v));
    return true;
}

void GgufWriter::add_encoded(const std::string& name, const Shape& ne, ggml_type type, std::vector<float> values) {
    ggml_tensor* t = new_tensor(name, ne, type);
    const int64_t n = ggml_nelements(t);
    if (type == GGML_TYPE_F32) {
        std::memcpy(t->data, values.data(), n * sizeof(float));
    } else if (type == GGML_TYPE_F16 || type == GGML_TYPE_BF16 || ggml_is_quantized(type)) {
        ggml_quantize_chunk(type, values.data(), t->data, 0, n / t->ne[0], t->ne[0], nullptr);
    } else {
        std::memset(t->data, 0, ggml_nbytes(t));  // integer types
    }
    gguf_add_tensor(gguf_.get(), t);
}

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

bool GgufWriter::add_tensor(const std::string& name, const Shape& ne, const std::vector<float>& values,
                            ggml_type type) {
    int64_t n = 1;
    for (int64_t d : ne) n *= d;
    if (static_cast<int64_t>(values.size()) != n) {
        throw std::invalid_argument("tensor " + name + ": " + std::to_string(values.size()) + " values for " +
                                    std::to_string(n) + " elements");
    }
    if (apply_fault(name, ne, type, &values)) {
        return name != faults_.omit;
    }
    add_encoded(name, ne, type, values);
    return true;
}

bool GgufWriter::add_raw_tensor(const std::string& name, const Shape& ne, ggml_type type, const void* data,
                                size_t nbytes) {
    if (apply_fault(name, ne, type, nullptr)) {
        return name != faults_.omit;
    }
    ggml_tensor* t = new_tensor(name, ne, type);
    if (nbytes != ggml_nbytes(t)) {
        throw std::invalid_argument("tensor " + name + ": " + std::to_string(nbytes) + " bytes for " +
                                    std::to_string(ggml_nbytes(t)));
    }
    std::memcpy(t->data, data, nbytes);
    gguf_add_tensor(gguf_.get(), t);
    return true;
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

// ---- header rewriting ----

namespace {

// Walks a GGUF header held in memory, remembering where each tensor's fields sit.
class HeaderWalker {
   public:
    explicit HeaderWalker(std::vector<uint8_t>& bytes) : b_(bytes) {}

    template <typename T>
    T read() {
        if (pos_ + sizeof(T) > b_.size()) {
            throw std::runtime_error("GGUF header ends early");
        }
        T v;
        std::memcpy(&v, b_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return v;
    }
    std::string string() {
        const uint64_t n = read<uint64_t>();
        if (n > b_.size() - pos_) {
            throw std::runtime_error("GGUF string runs past the end");
        }
        std::string s(reinterpret_cast<const char*>(b_.data() + pos_), n);
        pos_ += n;
        return s;
    }
    void skip_value(uint32_t type) {
        static const size_t sizes[] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
        if (type == 8) {
            string();
        } else if (type == 9) {
            const uint32_t elem = read<uint32_t>();
            const uint64_t n = read<uint64_t>();
            for (uint64_t i = 0; i < n; i++) {
                skip_value(elem);
            }
        } else if (type < 13) {
            pos_ += sizes[type];
        } else {
            throw std::runtime_error("unknown GGUF value type " + std::to_string(type));
        }
    }
    size_t pos() const { return pos_; }

    template <typename T>
    void write_at(size_t at, T v) {
        std::memcpy(b_.data() + at, &v, sizeof(T));
    }

   private:
    std::vector<uint8_t>& b_;
    size_t pos_ = 0;
};

}  // namespace

void declare_tensor_rows(const std::string& path, const std::string& name, uint64_t rows) {
    std::vector<uint8_t> bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    HeaderWalker h(bytes);
    h.read<uint32_t>();  // magic
    h.read<uint32_t>();  // version
    const uint64_t n_tensors = h.read<uint64_t>();
    const uint64_t n_kv = h.read<uint64_t>();
    uint64_t alignment = 32;
    for (uint64_t i = 0; i < n_kv; i++) {
        const std::string key = h.string();
        const uint32_t type = h.read<uint32_t>();
        if (key == "general.alignment" && type == 4) {
            alignment = h.read<uint32_t>();
        } else {
            h.skip_value(type);
        }
    }
    struct Info {
        std::vector<size_t> ne_at;
        std::vector<int64_t> ne;
        ggml_type type;
        size_t offset_at;
        bool target;
    };
    std::vector<Info> infos;
    bool found = false;
    for (uint64_t t = 0; t < n_tensors; t++) {
        Info info;
        info.target = h.string() == name;
        found = found || info.target;
        const uint32_t n_dims = h.read<uint32_t>();
        for (uint32_t d = 0; d < n_dims; d++) {
            info.ne_at.push_back(h.pos());
            info.ne.push_back(h.read<int64_t>());
        }
        info.type = static_cast<ggml_type>(h.read<uint32_t>());
        info.offset_at = h.pos();
        h.read<uint64_t>();
        infos.push_back(info);
    }
    if (!found) {
        throw std::invalid_argument("no tensor " + name + " in " + path);
    }
    uint64_t offset = 0;
    for (Info& info : infos) {
        if (info.target) {
            if (info.ne.size() < 2) {
                throw std::invalid_argument("tensor " + name + " has no second dimension to enlarge");
            }
            info.ne[1] = static_cast<int64_t>(rows);
            h.write_at(info.ne_at[1], static_cast<int64_t>(rows));
        }
        h.write_at(info.offset_at, offset);
        uint64_t n = ggml_row_size(info.type, info.ne[0]);
        for (size_t d = 1; d < info.ne.size(); d++) {
            n *= static_cast<uint64_t>(info.ne[d]);
        }
        offset += (n + alignment - 1) / alignment * alignment;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot rewrite " + path);
    }
}

void add_listed_tensors(GgufWriter& w, const std::vector<std::pair<std::string, Shape>>& list, uint32_t seed,
                        bool keep_weights,
                        const std::function<ggml_type(const std::string& name, const Shape& ne)>& type_of,
                        const std::function<std::vector<float>(const std::string& name, const Shape& ne,
                                                               uint32_t seed)>& values_of,
                        WrittenTensors& out) {
    for (const auto& [name, ne] : list) {
        seed++;
        const ggml_type type = type_of(name, ne);
        std::vector<float> values = values_of(name, ne, seed);
        if (!w.add_tensor(name, ne, values, type)) {
            continue;
        }
        if (keep_weights) {
            out.weights[name] = stored_values(std::move(values), ne, type);
        }
        out.shapes[name] = ne;
    }
}

}  // namespace kavri_fixture
