/*
 * Builds and inspects the pieces that the generation tests share. It writes a chat model (a text
 * model plus a vision file), records the chunks streamed to a callback with an optional point at
 * which to refuse, and drives a token-by-token loop. It also checks UTF-8 strictly, captures
 * console output through googletest, copies the key/value caches out of backend memory, and runs a
 * Python script. The helpers keep no state of their own. Each returns plain values that the test
 * compares.
 */
#include "generation-test-support.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "test-paths.h"

namespace gen_test {

// Reuses write_text_model's directory and model, then adds vision.gguf whose vision config is
// built from the decoder's hidden_size.
ModelFiles write_chat_model(const std::string& name, const kavri_fixture::DecoderFixtureConfig& config) {
    ModelFiles files = decoder_test::write_text_model(name, config);
    files.vision = files.dir + "/vision.gguf";
    files.vision_fixture =
        kavri_fixture::write_vision_fixture(files.vision, decoder_test::vision_config(config.hidden_size), {}, false);
    return files;
}

// Every chunk is recorded, including the one that triggers a refusal. With refuse_at = 3, calls 1
// and 2 return true (size 1 and 2 are below 3), and the third returns false after being stored.
// With refuse_at = 0 even the first call returns false.
bool Collector::callback(const char* text, void* self) {
    auto* c = static_cast<Collector*>(self);
    c->calls.emplace_back(text);
    return c->refuse_at < 0 || static_cast<int>(c->calls.size()) < c->refuse_at;
}

std::string Collector::text() const {
    std::string all;
    for (const auto& s : calls) all += s;
    return all;
}

// The first call feeds the whole prompt and each later call only the previous token. A negative
// token or an end-of-generation token stops the loop without being added, so the result may be
// shorter than n. When n <= 0 the result is empty.
std::vector<int> next_tokens(velkan::PipelineImpl& p, const std::vector<int>& prompt, int n) {
    std::vector<int> out;
    std::vector<int> pending = prompt;
    for (int i = 0; i < n; i++) {
        const int token = p.generate_next_token(pending);
        if (token < 0 || p.is_eog(token)) break;
        out.push_back(token);
        pending = {token};
    }
    return out;
}

// Strict decoding. It rejects stray continuation bytes, lead bytes from 0xF8 up, sequences cut off
// at the end, overlong forms, code points above 0x10FFFF and UTF-16 surrogates. An empty string is
// valid.
bool valid_utf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            n = 1, cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            n = 2, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 3, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 4, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n > s.size()) return false;
        for (size_t k = 1; k < n; k++) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Indexed by sequence length: the smallest code point each length may encode. For example,
        // C0 80 decodes to 0, which is below 0x80, so it is rejected as overlong.
        const uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_cp[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

std::string stdout_of(const std::function<void()>& fn) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

std::string stderr_of(const std::function<void()>& fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// One uint16_t per element, so the ggml_nbytes copy fills the vector exactly only for 2-byte
// element types such as F16.
std::vector<uint16_t> raw_cache(const ggml_tensor* t) {
    std::vector<uint16_t> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

// The order is k0, v0, k1, v1, and so on, giving 2 * layers vectors. Comparing two results with ==
// tells whether any cache byte changed.
std::vector<std::vector<uint16_t>> raw_caches(const velkan::PipelineImpl& p) {
    std::vector<std::vector<uint16_t>> all;
    for (const auto& layer : p.language_model->layers) {
        all.push_back(raw_cache(layer.self_attn.k_cache));
        all.push_back(raw_cache(layer.self_attn.v_cache));
    }
    return all;
}

// stderr is redirected into stdout, so *out also carries error messages. script and args are
// joined with single spaces and passed through the shell unquoted.
int run_python(const std::string& script, const std::string& args, std::string* out) {
    return kavri_test::run_command(kavri_test::python() + " " + script + " " + args + " 2>&1", out);
}

}  // namespace gen_test
