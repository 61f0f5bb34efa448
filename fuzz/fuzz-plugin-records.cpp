// The plug-in's host records, as a host fills them: the plug-in opened with dlopen, and
// create, chat-template, generate, OCR and rerank calls whose string fields point at
// strings from a pool (null, empty, the fixture files, missing and hostile paths, input
// bytes), with counts from -2 up and arrays as long as the positive counts.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz-support.h"
#include "kavri-plugin.h"

namespace {

using kavri_fuzz::ByteReader;

// Opened once. If the lambda throws, the static stays uninitialised and the next call tries again.
// The handle and the plug-in object are never released and live for the process.
kavri::Plugin& plugin() {
    static kavri::Plugin* const loaded = [] {
        const std::string prefix =
            std::filesystem::path(KAVRI_GGML_BACKEND_DIR).parent_path().parent_path().string();
        // The last argument 0 keeps a value already set in the environment.
        setenv("KAVRI_PLUGIN_PATH", prefix.c_str(), 0);
        // RTLD_NOW resolves every symbol at open, so a missing dependency fails here and not
        // mid-call.
        void* handle = dlopen(KAVRI_PLUGIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            throw std::runtime_error(std::string("cannot open the plug-in: ") + dlerror());
        }
        // A missing symbol leaves create null, and that is reported like a failed create.
        auto create = reinterpret_cast<kavri_create_plugin_fn>(dlsym(handle, "create_plugin"));
        kavri::Plugin* p = create ? create() : nullptr;
        if (p == nullptr) {
            throw std::runtime_error("create_plugin failed");
        }
        return p;
    }();
    return *loaded;
}

// Only warnings and worse reach the fuzz log.
void log_to_stderr(ml_LogLevel level, const char* text) {
    if (level >= ML_LOG_LEVEL_WARN) {
        kavri_fuzz::report(text);
    }
}

// The strings of one input, alive until it is done.
class Strings {
   public:
    explicit Strings(ByteReader& in) : in_(in) {}

    // Twelve choices. Cases 9 to 11 take text from the input, so input bytes become strings 3
    // times in 12.
    const char* any() {
        switch (in_.u8() % 12) {
            case 0: return nullptr;
            case 1: return "";
            case 2: return keep(kavri_fuzz::models_dir());
            case 3: return keep(kavri_fuzz::model_file(file_name()));
            case 4: return keep(kavri_fuzz::model_file("missing/file"));
            // Writes 9 bytes starting with a NUL. The name carries the current string count, so
            // files within one input rarely collide.
            case 5: return keep(kavri_fuzz::write_scratch("bytes-" + std::to_string(texts_.size()), "\0\1garbage", 9));
            case 6: return "/dev/zero";
            // A 5000-character path.
            case 7: return keep(std::string(5000, 'x'));
            case 8: return "image";
            default: return keep(in_.text());
        }
    }
    // Half the time a fixture image, otherwise any string.
    const char* image() {
        switch (in_.u8() % 4) {
            case 0: return keep(kavri_fuzz::model_file("picture.png"));
            case 1: return keep(kavri_fuzz::model_file("small.ppm"));
            default: return any();
        }
    }
    const char* content_type() {
        static const char* const types[] = {"image", "video", "audio", "text", nullptr, ""};
        const uint8_t pick = in_.u8();
        // Picks below 192 (three quarters) give one of the six fixed types, including null and
        // empty. The rest give any string.
        return pick < 192 ? types[pick % 6] : any();
    }
    // Pointers into a list that the record keeps.
    template <typename T>
    T* list(std::vector<T>& items, int32_t count) {
        // Non-positive counts leave the list empty. For those, a flag chooses between the empty
        // vector's data pointer and nullptr.
        items.resize(count > 0 ? static_cast<size_t>(count) : 0);
        return count > 0 || in_.flag() ? items.data() : nullptr;
    }

   private:
    std::string file_name() {
        static const char* const names[] = {"model.gguf",   "tokenizer.json", "mmproj.gguf",  "ocr-det.gguf",
                                            "ocr-rec.gguf", "ocr-dict.txt",   "rerank.gguf", "rerank-tokenizer.json",
                                            "picture.png",  "decoder.gguf"};
        return names[in_.u8() % 10];
    }
    // A deque keeps earlier strings in place as more are added, so every returned c_str stays
    // valid until the Strings object goes away.
    const char* keep(std::string s) {
        texts_.push_back(std::move(s));
        return texts_.back().c_str();
    }
    // Borrowed: the reader must outlive this object.
    ByteReader& in_;
    std::deque<std::string> texts_;
};

// Objects created once on the fixture files, as a host keeps them between calls.
struct Shared {
    std::unique_ptr<kavri::IVlm> vlm;
    std::unique_ptr<kavri::ICv> cv;
    std::unique_ptr<kavri::IReranker> reranker;
};

// Created on first use. If any fixture fails to create, it throws and the next call retries. The
// path strings live in the lambda long enough for the create calls that read them.
Shared& shared() {
    static Shared s = [] {
        Shared made;
        const std::string model = kavri_fuzz::model_file("model.gguf");
        made.vlm.reset(plugin().create_vlm());
        ml_VlmCreateInput vlm_in{};
        vlm_in.model_path = model.c_str();
        vlm_in.n_ctx = 512;
        const std::string det = kavri_fuzz::model_file("ocr-det.gguf");
        const std::string rec = kavri_fuzz::model_file("ocr-rec.gguf");
        const std::string dict = kavri_fuzz::model_file("ocr-dict.txt");
        made.cv.reset(plugin().create_cv());
        ml_CVCreateInput cv_in{};
        cv_in.model_name = "pellanocr";
        cv_in.detection_model_path = det.c_str();
        cv_in.recognition_model_path = rec.c_str();
        cv_in.character_dict_path = dict.c_str();
        const std::string rerank = kavri_fuzz::model_file("rerank.gguf");
        const std::string rerank_tok = kavri_fuzz::model_file("rerank-tokenizer.json");
        made.reranker.reset(plugin().create_reranker());
        ml_RerankerCreateInput rr_in{"oskel-rerank", rerank.c_str(), rerank_tok.c_str()};
        if (made.vlm->create(&vlm_in) != ML_SUCCESS || made.cv->create(&cv_in) != ML_SUCCESS ||
            made.reranker->create(&rr_in) != ML_SUCCESS) {
            throw std::runtime_error("the fixture models do not load through the plug-in");
        }
        return made;
    }();
    return s;
}

// Decrements the budget and continues while it stays positive. Budget 2 allows one more token
// after the first, and budget 0 stops at the first call.
bool on_token(const char*, void* user_data) {
    int* budget = static_cast<int*>(user_data);
    return --*budget > 0;
}

// A fresh object each call, destroyed on return, so bad create records never touch the shared VLM.
void vlm_create(ByteReader& in, Strings& s) {
    std::unique_ptr<kavri::IVlm> vlm(plugin().create_vlm());
    ml_VlmCreateInput rec{};
    rec.model_name = s.any();
    rec.model_path = s.any();
    rec.mmproj_path = s.any();
    // Contexts the KV cache can hold: a larger one is a host asking for more memory than it has.
    static const int32_t contexts[] = {-1, 0, 1, 16, 512, 8192, 40000};
    rec.n_ctx = contexts[in.u8() % 7];
    rec.tokenizer_path = s.any();
    // Bytes below 16 (1 in 16) pass a null record.
    vlm->create(in.u8() < 16 ? nullptr : &rec);
}

void chat_template(ByteReader& in, Strings& s) {
    std::vector<ml_VlmChatMessage> messages;
    // A deque keeps each message's content vector at a fixed address as more are added. messages
    // itself is sized once in list, so the references in the loop stay valid.
    std::deque<std::vector<ml_VlmContent>> contents;
    ml_VlmApplyChatTemplateInput rec{};
    rec.message_count = in.range(-2, 4);
    rec.messages = s.list(messages, rec.message_count);
    for (auto& m : messages) {
        m.role = s.any();
        m.content_count = in.range(-2, 3);
        contents.emplace_back();
        m.contents = s.list(contents.back(), static_cast<int32_t>(m.content_count));
        for (auto& c : contents.back()) {
            c.type = s.content_type();
            // Contents typed "image" get image paths, so well-formed image content is reached
            // often.
            c.text = c.type && std::strcmp(c.type, "image") == 0 ? s.image() : s.any();
        }
    }
    rec.template_flag = in.flag();
    ml_VlmApplyChatTemplateOutput out{};
    const uint8_t nulls = in.u8();
    // Bytes below 8 null the input, 8 to 15 null the output, and the rest pass both.
    shared().vlm->apply_chat_template(nulls < 8 ? nullptr : &rec, nulls >= 8 && nulls < 16 ? nullptr : &out);
    // out starts zeroed, so freeing is harmless when nothing was written.
    std::free(out.formatted_text);
}

void generate(ByteReader& in, Strings& s) {
    ml_SamplerConfig sampler{};
    sampler.param0 = in.awkward_float();
    sampler.param1 = in.awkward_float();
    sampler.param2 = in.range(-2, 400);
    sampler.param3 = in.awkward_float();
    sampler.param4 = in.awkward_float();
    sampler.param5 = in.awkward_float();
    sampler.param6 = in.awkward_float();
    sampler.param7 = static_cast<int32_t>(in.u32());
    // 1 in 8 sets a grammar path and 1 in 4 a grammar string, each otherwise null.
    sampler.grammar_path = in.u8() < 32 ? s.any() : nullptr;
    sampler.grammar_string = in.u8() < 64 ? s.any() : nullptr;
    sampler.enable_json = in.u8() < 32;
    std::vector<const char*> images;
    ml_GenerationConfig config{};
    config.max_tokens = in.range(-1, 4);
    config.sampler_config = in.flag() ? &sampler : nullptr;
    config.image_count = in.range(-2, 2);
    config.image_paths = s.list(images, config.image_count);
    for (auto& p : images) {
        p = s.image();
    }
    static const int32_t widths[] = {-1, 0, 1, 32, 64, 100000};
    config.image_max_length = widths[in.u8() % 6];
    // The budget stays on the stack for the whole generate call that receives its address.
    int budget = in.range(0, 4);
    ml_VlmGenerateInput rec{};
    rec.prompt = s.any();
    rec.config = in.u8() < 32 ? nullptr : &config;
    rec.on_token = in.u8() < 64 ? nullptr : on_token;
    rec.user_data = &budget;
    ml_VlmGenerateOutput out{};
    const uint8_t nulls = in.u8();
    shared().vlm->generate(nulls < 8 ? nullptr : &rec, nulls >= 8 && nulls < 16 ? nullptr : &out);
    std::free(out.full_text);
    std::free(out.stop_reason);
    // One call in 8 resets the shared VLM, so later calls start from both fresh and used state.
    if (in.u8() < 32) {
        shared().vlm->reset();
    }
}

void ocr(ByteReader& in, Strings& s) {
    std::unique_ptr<kavri::ICv> fresh;
    kavri::ICv* cv = shared().cv.get();
    // One call in 4 builds a fresh CV object from input strings and infers on it. The fresh object
    // is destroyed on return.
    if (in.u8() < 64) {
        fresh.reset(plugin().create_cv());
        ml_CVCreateInput rec{};
        rec.model_name = s.any();
        rec.detection_model_path = s.any();
        rec.recognition_model_path = s.any();
        rec.character_dict_path = s.any();
        fresh->create(in.u8() < 16 ? nullptr : &rec);
        cv = fresh.get();
    }
    ml_CVInferInput rec{s.image()};
    ml_CVInferOutput out{};
    const uint8_t nulls = in.u8();
    cv->infer(nulls < 8 ? nullptr : &rec, nulls >= 8 && nulls < 16 ? nullptr : &out);
    // Each result's text is freed, then the array. The loop runs only when results is not null.
    for (int32_t i = 0; out.results != nullptr && i < out.result_count; ++i) {
        std::free(out.results[i].text);
    }
    std::free(out.results);
}

void rerank(ByteReader& in, Strings& s) {
    std::unique_ptr<kavri::IReranker> fresh;
    kavri::IReranker* reranker = shared().reranker.get();
    if (in.u8() < 64) {
        fresh.reset(plugin().create_reranker());
        // A braced list evaluates left to right, so input bytes fill the fields in order.
        ml_RerankerCreateInput rec{s.any(), s.any(), s.any()};
        fresh->create(in.u8() < 16 ? nullptr : &rec);
        reranker = fresh.get();
    }
    std::vector<const char*> documents;
    ml_RerankerRerankInput rec{};
    rec.query = s.any();
    rec.documents_count = in.range(-2, 5);
    rec.documents = s.list(documents, rec.documents_count);
    for (auto& d : documents) {
        d = s.any();
    }
    ml_RerankerRerankOutput out{};
    const uint8_t nulls = in.u8();
    reranker->rerank(nulls < 8 ? nullptr : &rec, nulls >= 8 && nulls < 16 ? nullptr : &out);
    // Scores are freed whether or not rerank wrote them, since out starts zeroed.
    std::free(out.scores);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Set for every input, so plug-in warnings go to stderr.
    ml_log = log_to_stderr;
    // The fixtures load before any input is read.
    shared();
    ByteReader in(data, size);
    Strings strings(in);
    // Up to four operations, stopping early once the input runs out. Each byte picks one of five.
    for (int op = 0; op < 4 && !in.empty(); ++op) {
        switch (in.u8() % 5) {
            case 0: vlm_create(in, strings); break;
            case 1: chat_template(in, strings); break;
            case 2: generate(in, strings); break;
            case 3: ocr(in, strings); break;
            default: rerank(in, strings); break;
        }
    }
    return 0;
}
