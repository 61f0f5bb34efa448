// Loading: configuration keys with their types, weight names and shapes, the KV cache,
// and every malformed file failing with a message instead of an abort.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <utility>

#include "decoder-test-support.h"
#include "gguf.h"
#include "reference-decoder.h"
#include "test-paths.h"

using namespace decoder_test;

namespace {

// Lets std::unique_ptr release a gguf context through gguf_free, so a context built in a test is
// freed even when an ASSERT returns early from it.
struct GgufDeleter {
    void operator()(gguf_context* g) const { gguf_free(g); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufDeleter>;

// Runs `fn`, returns what it wrote to the standard error stream.
template <typename Fn>
std::string stderr_of(Fn fn) {
    // Capture starts before fn runs and is read back after it returns; callers catch inside fn,
    // because a throw escaping fn would skip GetCapturedStderr and leave the stream redirected.
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// A pipeline that must fail to construct: the exception's text and the standard error stream.
std::pair<std::string, std::string> failed_construction(const ModelFiles& files, int n_ctx) {
    // Stays empty if construction does not throw, so a caller's search for the expected exception
    // text then fails instead of passing.
    std::string what;
    const std::string err = stderr_of([&] {
        try {
            // The returned pipeline is discarded; only whether construction throws matters here.
            make_pipeline(files, n_ctx);
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
    });
    // First the exception text (empty when nothing was thrown), then everything written to the
    // standard error stream during the attempt.
    return {what, err};
}

}  // namespace

// read_model_config reads each key with its own GGUF type, fills absent keys with defaults, and
// lets an n_ctx other than -1 replace the file's context length.
TEST(DecoderConfig, KeysAreReadWithTheirTypes) {
    GgufPtr g(gguf_init_empty());
    gguf_set_val_u32(g.get(), "hidden_size", 64);
    gguf_set_val_u32(g.get(), "num_hidden_layers", 3);
    gguf_set_val_f32(g.get(), "rope_theta", 1000.0f);
    gguf_set_val_bool(g.get(), "tie_word_embeddings", false);
    gguf_set_val_str(g.get(), "hidden_act", "gelu");
    gguf_set_val_u32(g.get(), "max_position_embeddings", 40960);
    velkan::ModelConfig c;
    std::string error;
    ASSERT_TRUE(velkan::read_model_config(g.get(), -1, c, error)) << error;
    EXPECT_EQ(c.hidden_size, 64);
    EXPECT_EQ(c.num_hidden_layers, 3);
    // max_window_layers is not in the file, yet it reads 3: it follows num_hidden_layers rather
    // than keeping its default of 28 (compare the empty file below).
    EXPECT_EQ(c.max_window_layers, 3);
    EXPECT_EQ(c.rope_theta, 1000.0f);
    EXPECT_FALSE(c.tie_word_embeddings);
    EXPECT_EQ(c.hidden_act, "gelu");
    // With n_ctx of -1 the context length comes from the file's max_position_embeddings, 40960.
    EXPECT_EQ(c.context_length, 40960);
    EXPECT_EQ(c.vocab_size, 151936);  // absent: the default

    velkan::ModelConfig with_n_ctx;
    // n_ctx of 100 overrides the file: both context_length and max_position_embeddings become 100,
    // not only the context.
    ASSERT_TRUE(velkan::read_model_config(g.get(), 100, with_n_ctx, error));
    EXPECT_EQ(with_n_ctx.context_length, 100);
    EXPECT_EQ(with_n_ctx.max_position_embeddings, 100);

    GgufPtr empty(gguf_init_empty());
    velkan::ModelConfig defaults;
    // With no keys at all, context_length (4096) is not derived from the default
    // max_position_embeddings (32768); each keeps its own default.
    ASSERT_TRUE(velkan::read_model_config(empty.get(), -1, defaults, error));
    EXPECT_EQ(defaults.context_length, 4096);
    EXPECT_EQ(defaults.max_position_embeddings, 32768);
    EXPECT_EQ(defaults.max_window_layers, 28);
}

TEST(DecoderConfig, KeyOfAnotherTypeIsRefusedWithoutAbort) {
    // Every key the reader types is listed, so each typed read path is checked for refusing a
    // mismatched type.
    const char* keys[] = {"bos_token_id", "eos_token_id", "hidden_act", "hidden_size", "intermediate_size",
                          "max_position_embeddings", "num_attention_heads", "num_hidden_layers",
                          "num_key_value_heads", "rms_norm_eps", "rope_theta", "tie_word_embeddings", "vocab_size",
                          "attention_bias", "head_dim"};
    for (const char* key : keys) {
        GgufPtr g(gguf_init_empty());
        // A signed 32-bit value fits no key's type.
        gguf_set_val_i32(g.get(), key, 1);
        velkan::ModelConfig c;
        std::string error;
        // The mismatch is reported through the return value and the error string, never by
        // aborting the process; the message begins "GGUF key <name> has type".
        EXPECT_FALSE(velkan::read_model_config(g.get(), -1, c, error)) << key;
        EXPECT_NE(error.find(std::string("GGUF key ") + key + " has type"), std::string::npos) << error;
    }
}

// Each case starts from a default ModelConfig and breaks exactly one field, so the refusal can be
// pinned on that field.
TEST(DecoderConfig, ValidationNamesTheFault) {
    struct Case {
        const char* name;
        void (*edit)(velkan::ModelConfig&);
    };
    const Case cases[] = {
        {"context 0", [](velkan::ModelConfig& c) { c.context_length = 0; }},
        {"negative context", [](velkan::ModelConfig& c) { c.context_length = -5; }},
        {"odd head size", [](velkan::ModelConfig& c) { c.head_dim = 15; }},
        {"heads not a multiple of cached heads", [](velkan::ModelConfig& c) { c.num_key_value_heads = 3; }},
        {"no cached heads", [](velkan::ModelConfig& c) { c.num_key_value_heads = 0; }},
        {"empty vocabulary", [](velkan::ModelConfig& c) { c.vocab_size = 0; }},
    };
    for (const Case& k : cases) {
        velkan::ModelConfig c;
        k.edit(c);
        std::string error;
        // A refusal must carry a non-empty message as well as a false result.
        EXPECT_FALSE(velkan::validate_model_config(c, error)) << k.name;
        EXPECT_FALSE(error.empty()) << k.name;
    }
    // A default config given a positive context length passes, which shows the case table's
    // failures come from the broken fields alone.
    velkan::ModelConfig ok;
    ok.context_length = 100;
    std::string error;
    EXPECT_TRUE(velkan::validate_model_config(ok, error)) << error;
}

// Loads the fixture model and checks the weight map, where the tensors live, their contents and
// the per-layer KV cache tensors.
TEST(DecoderLoader, NamesPlacementAndCache) {
    const ModelFiles files = write_text_model("names");
    auto p = make_pipeline(files, 100);
    const auto& net = *p->language_model;
    // The fixture has 25 weights; the same count appears as p->ctx->n_tensors further down.
    EXPECT_EQ(net.weight_tensors_kv_map.size(), 25u);
    EXPECT_TRUE(net.check_weight_set());
    // Each map value points at the member that holds a tensor pointer, so *slot is the loaded
    // tensor; it must be set and carry the map key as its ggml name.
    for (const auto& [name, slot] : net.weight_tensors_kv_map) {
        ASSERT_NE(*slot, nullptr) << name;
        EXPECT_EQ(std::string(ggml_get_name(*slot)), name);
    }
    // The embedding table stays with the CPU backend; everything reads back as written.
    EXPECT_TRUE(ggml_backend_buffer_is_host(net.embed_tokens->buffer));
    // Layer 1's q_proj is read back from its backend buffer and compared exactly with the fixture,
    // so it is stored without conversion or reordering.
    std::vector<float> q(ggml_nelements(net.layers[1].self_attn.q_proj.weight));
    ggml_backend_tensor_get(net.layers[1].self_attn.q_proj.weight, q.data(), 0, ggml_nbytes(net.layers[1].self_attn.q_proj.weight));
    EXPECT_EQ(q, files.fixture.at("layers.1.self_attn.q_proj.weight"));

    // The fixture has two layers; each has separate K and V caches.
    for (int l = 0; l < 2; l++) {
        const auto& attn = net.layers[l].self_attn;
        for (ggml_tensor* cache : {attn.k_cache, attn.v_cache}) {
            ASSERT_NE(cache, nullptr);
            EXPECT_EQ(cache->type, GGML_TYPE_F16);
            EXPECT_EQ(cache->ne[0], 32);   // 2 cached heads of 16
            EXPECT_EQ(cache->ne[1], 128);  // 100 rounded up to 32
        }
        // Cache tensors are named layer_<index>_k_cache and layer_<index>_v_cache.
        EXPECT_STREQ(ggml_get_name(attn.k_cache), ("layer_" + std::to_string(l) + "_k_cache").c_str());
        EXPECT_STREQ(ggml_get_name(attn.v_cache), ("layer_" + std::to_string(l) + "_v_cache").c_str());
    }
    EXPECT_EQ(p->ctx->n_tensors, 25);
    // One logit per vocabulary entry: 300, the row count that lm_head.weight is expected to have
    // in the malformed-file cases.
    EXPECT_EQ(p->logits.size(), 300u);
    // is_initialized stays false here because only the text model was loaded.
    EXPECT_FALSE(p->is_initialized());  // no vision model
}

// A head tied to the embedding table reads the one copy of it: the weights take the
// file's size once, not the table twice.
TEST(DecoderLoader, TiedHeadSharesTheEmbeddingTable) {
    // Compares a tied model with an untied one built from the same fixture, apart from the tie
    // flag.
    kavri_fixture::DecoderFixtureConfig tied_config;
    tied_config.tie_word_embeddings = true;
    const ModelFiles tied = write_text_model("tied_shares", tied_config);
    auto p = make_pipeline(tied, 64);
    const auto& net = *p->language_model;
    // Tying makes lm_head the very same tensor pointer as embed_tokens, which keeps the embedding
    // name.
    EXPECT_EQ(net.lm_head, net.embed_tokens);
    EXPECT_STREQ(ggml_get_name(net.embed_tokens), "embed_tokens.weight");
    EXPECT_TRUE(net.check_weight_set());

    const ModelFiles untied = write_text_model("untied_own_head");
    auto q = make_pipeline(untied, 64);
    EXPECT_NE(q->language_model->lm_head, q->language_model->embed_tokens);
    size_t tied_bytes = 0, untied_bytes = 0;
    // Sums the sizes of every weight buffer of each pipeline.
    for (const auto& [name, buf] : p->ctx->weight_buffers) tied_bytes += ggml_backend_buffer_get_size(buf.get());
    for (const auto& [name, buf] : q->ctx->weight_buffers) untied_bytes += ggml_backend_buffer_get_size(buf.get());
    // The tied total plus one head's bytes may exceed the untied total by at most 4096 bytes of
    // slack, so the tied model does not allocate a second copy of the table.
    EXPECT_LE(tied_bytes + ggml_nbytes(q->language_model->lm_head), untied_bytes + 4096);
}

// n_ctx of -1 takes the fixture's max_position_embeddings, 256. Without that key the context falls
// back to 4096 and the max position to 32768, each independently.
TEST(DecoderLoader, ContextRule) {
    const ModelFiles files = write_text_model("context_rule");
    EXPECT_EQ(make_pipeline(files, -1)->language_model->config.context_length, 256);
    kavri_fixture::DecoderFixtureFaults no_max;
    no_max.omit_key = "max_position_embeddings";
    const ModelFiles without = write_text_model("context_rule_default", {}, no_max);
    auto p = make_pipeline(without, -1);
    EXPECT_EQ(p->language_model->config.context_length, 4096);
    EXPECT_EQ(p->language_model->config.max_position_embeddings, 32768);
}

// An extra tensor is reported on the standard error stream and then skipped: loading still
// succeeds and evaluation still yields logits.
TEST(DecoderLoader, UnknownTensorsAreReportedAndSkipped) {
    struct Case {
        const char* extra;
        const char* message;
    };
    const Case cases[] = {
        {"layers.0.self_attn.q_proj.lora_A.weight", "Unknown tensor: layers.0.self_attn.q_proj.lora_A.weight"},
        {"rotary.extra", "Tensor not found in model.weight_tensors_kv_map: rotary.extra"},
    };
    for (const Case& c : cases) {
        kavri_fixture::DecoderFixtureFaults faults;
        faults.tensors.extra = c.extra;
        const ModelFiles files = write_text_model("extra", {}, faults);
        std::unique_ptr<velkan::PipelineImpl> p;
        // Construction runs inside the capture so its warnings can be searched.
        const std::string err = stderr_of([&] { p = make_pipeline(files, 64); });
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // An ASSERT rather than an EXPECT, so eval_text is never called on a null pipeline.
        ASSERT_TRUE(p);
        EXPECT_FALSE(eval_text(*p, {1, 2}).empty());
    }
}

// Each malformed file makes construction throw with a message; nothing aborts.
TEST(DecoderLoader, MalformedFilesFailCleanly) {
    using Faults = kavri_fixture::DecoderFixtureFaults;
    using Config = kavri_fixture::DecoderFixtureConfig;
    // config and faults may be null, meaning no edit; n_ctx of -1 takes the context from the file.
    // An empty message matches any captured text, because find of an empty string returns 0, so
    // such a case checks the exception alone.
    struct Case {
        const char* name;
        void (*config)(Config&);
        void (*faults)(Faults&);
        int n_ctx;
        const char* message;    // on the standard error stream
        const char* exception;  // text the exception contains
    };
    const Case cases[] = {
        {"u32 key stored signed", nullptr, [](Faults& f) { f.wrong_type_key = "hidden_size"; }, 64,
         "GGUF key hidden_size has type", "Model loading failed"},
        {"f32 key stored as u32", nullptr, [](Faults& f) { f.wrong_type_key = "rms_norm_eps"; }, 64,
         "GGUF key rms_norm_eps has type", "Model loading failed"},
        {"bool key stored as u32", nullptr, [](Faults& f) { f.wrong_type_key = "tie_word_embeddings"; }, 64,
         "GGUF key tie_word_embeddings has type", "Model loading failed"},
        {"string key stored as u32", nullptr, [](Faults& f) { f.wrong_type_key = "hidden_act"; }, 64,
         "GGUF key hidden_act has type", "Model loading failed"},
        {"missing layer weight", nullptr, [](Faults& f) { f.tensors.omit = "layers.1.mlp.up_proj.weight"; }, 64,
         "Weight tensor layers.1.mlp.up_proj.weight is nullptr", "Failed to load all required weight tensors"},
        {"tied without embeddings", [](Config& c) { c.tie_word_embeddings = true; },
         [](Faults& f) { f.tensors.omit = "embed_tokens.weight"; }, 64, "is nullptr",
         "Failed to load all required weight tensors"},
        {"wrongly shaped projection", nullptr,
         [](Faults& f) {
             // Second dimension 33 instead of 32; shapes are printed in ggml dimension order, as
             // in the expected message.
             f.tensors.wrong_shape = "layers.0.self_attn.k_proj.weight";
             f.tensors.shape = {32, 33};
         },
         64,
         "Tensor layers.0.self_attn.k_proj.weight has shape [32, 33], expected [32, 32]", "Model loading failed"},
        {"extra trailing dimension", nullptr,
         [](Faults& f) {
             // A third dimension of 2 is refused as well, even though the first two dimensions
             // match.
             f.tensors.wrong_shape = "layers.0.self_attn.k_proj.weight";
             f.tensors.shape = {32, 32, 2};
         },
         64,
         "Tensor layers.0.self_attn.k_proj.weight has shape [32, 32, 2], expected [32, 32]", "Model loading failed"},
        {"wrongly shaped norm", nullptr, [](Faults& f) { f.tensors.wrong_shape = "layers.1.self_attn.q_norm.weight"; },
         64, "Tensor layers.1.self_attn.q_norm.weight has shape [17], expected [16]", "Model loading failed"},
        {"norm weight stored as i32", nullptr, [](Faults& f) { f.tensors.wrong_type = "norm.weight"; }, 64,
         "Tensor norm.weight has type i32, expected f32", "Model loading failed"},
        {"projection stored as i32", nullptr,
         [](Faults& f) { f.tensors.wrong_type = "layers.1.mlp.down_proj.weight"; }, 64,
         "Tensor layers.1.mlp.down_proj.weight has type i32, expected f32, f16, bf16 or a quantized type",
         "Model loading failed"},
        {"lm_head with more rows than the vocabulary", nullptr,
         [](Faults& f) {
             // lm_head must have exactly one row per vocabulary entry, 300; 301 rows are refused.
             f.tensors.wrong_shape = "lm_head.weight";
             f.tensors.shape = {32, 301};
         },
         64,
         "Tensor lm_head.weight has shape [32, 301], expected [32, 300]", "Model loading failed"},
        {"lm_head with fewer rows than the vocabulary", nullptr,
         [](Faults& f) {
             // Fewer rows are refused too; only the start of the message is matched.
             f.tensors.wrong_shape = "lm_head.weight";
             f.tensors.shape = {32, 200};
         },
         64,
         "Tensor lm_head.weight has shape [32, 200]", "Model loading failed"},
        {"embedding table of another width", nullptr, [](Faults& f) { f.tensors.wrong_shape = "embed_tokens.weight"; },
         64, "Tensor embed_tokens.weight has shape", "Model loading failed"},
        {"context length 0", nullptr, nullptr, 0, "Context length must be positive, got 0", "Model loading failed"},
        {"context length 0 from the file", [](Config& c) { c.max_position_embeddings = 0; }, nullptr, -1,
         "Context length must be positive, got 0", "Model loading failed"},
        {"query heads not a multiple of the cached heads", [](Config& c) { c.num_key_value_heads = 3; }, nullptr, 64,
         "must be a positive multiple of num_key_value_heads", "Model loading failed"},
        {"hidden size not a multiple of the heads", [](Config& c) { c.hidden_size = 30; }, nullptr, 64, "",
         "Embedding dimension must be divisible by the number of heads"},
    };
    for (const Case& c : cases) {
        // Tags every failure in the loop with the case name.
        SCOPED_TRACE(c.name);
        Config config;
        Faults faults;
        // Each case applies only the edits it defines on top of a fresh config and fault set.
        if (c.config) c.config(config);
        if (c.faults) c.faults(faults);
        const ModelFiles files = write_text_model("malformed", config, faults);
        std::string what;
        const std::string err = stderr_of([&] {
            try {
                // The discarded result and the catch follow failed_construction; if nothing
                // throws, `what` stays empty and the check below fails.
                make_pipeline(files, c.n_ctx);
            } catch (const std::runtime_error& e) {
                what = e.what();
            }
        });
        EXPECT_NE(what.find(c.exception), std::string::npos) << what;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

// A float setting that is not a finite number above 0 is refused at load, naming its key;
// a rotary base of NaN would otherwise load and generate nothing.
TEST(DecoderLoader, NonPositiveOrNonFiniteFloatSettingsAreRefused) {
    using Config = kavri_fixture::DecoderFixtureConfig;
    // Each bad value is paired with the text the error message must print for it.
    const float inf = std::numeric_limits<float>::infinity();
    const std::pair<float, const char*> bad[] = {
        {std::numeric_limits<float>::quiet_NaN(), "nan"}, {inf, "inf"}, {-inf, "-inf"}, {0.0f, "0"}, {-1.0f, "-1"}};
    // Pointers to members let one loop write either float setting of the fixture config.
    const std::pair<const char*, float Config::*> keys[] = {{"rope_theta", &Config::rope_theta},
                                                            {"rms_norm_eps", &Config::rms_norm_eps}};
    for (const auto& [key, member] : keys) {
        for (const auto& [value, shown] : bad) {
            SCOPED_TRACE(std::string(key) + " = " + shown);
            Config config;
            // Only the selected key is broken; the other float keeps its default.
            config.*member = value;
            const auto [what, err] = failed_construction(write_text_model("bad-float", config), 64);
            // The exception text is exactly "Model loading failed"; the detail, which names the
            // key, goes to the standard error stream.
            EXPECT_EQ(what, "Model loading failed");
            EXPECT_NE(err.find(std::string("GGUF key ") + key + " must be a finite number above 0, got " + shown),
                      std::string::npos)
                << err;
        }
    }
    // The smallest positive values still load.
    Config tiny;
    // denorm_min is the smallest positive float; both keys accept it, so the check is "finite and
    // above 0" and not a larger lower bound.
    tiny.rope_theta = std::numeric_limits<float>::denorm_min();
    tiny.rms_norm_eps = std::numeric_limits<float>::denorm_min();
    EXPECT_NE(make_pipeline(write_text_model("tiny-float", tiny), 64), nullptr);
}

// One flipped bit in a dimension: the header declares terabytes the file does not hold.
TEST(DecoderLoader, HeaderDeclaringTerabytesFailsCleanly) {
    const ModelFiles files = write_text_model("terabytes");
    // Declares 2^36 rows for one tensor while the file keeps its actual size.
    kavri_fixture::declare_tensor_rows(files.model, "layers.0.mlp.up_proj.weight", uint64_t(1) << 36);
    const auto [what, err] = failed_construction(files, 64);
    EXPECT_EQ(what, "Model loading failed");
    EXPECT_NE(err.find("Failed to load model from " + files.model), std::string::npos) << err;
    // 2^36 rows of 128 bytes each give 8796093022208 bytes; the loader names that size in its
    // message instead of trying to read or allocate it.
    EXPECT_NE(err.find("tensor layers.0.mlp.up_proj.weight (8796093022208 bytes at"), std::string::npos) << err;
}

TEST(DecoderLoader, MissingFilesFailCleanly) {
    const ModelFiles files = write_text_model("missing");
    std::string what;
    std::string err = stderr_of([&] {
        try {
            // The model file does not exist; the tokenizer exists, so only the model path can
            // cause the failure.
            velkan::PipelineImpl p(files.dir + "/absent.gguf", files.tokenizer, "", 64, 0);
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
    });
    EXPECT_EQ(what, "Model loading failed");
    EXPECT_NE(err.find("Failed to load model from " + files.dir + "/absent.gguf"), std::string::npos);

    // A missing tokenizer file throws instead of ending the process.
    what.clear();
    err = stderr_of([&] {
        try {
            // The model exists but the tokenizer file does not: the tokenizer step fails with its
            // own exception text.
            velkan::PipelineImpl p(files.model, files.dir + "/absent.json", "", 64, 0);
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
    });
    EXPECT_EQ(what, "Tokenizer initialization failed");
    EXPECT_NE(err.find("Cannot open " + files.dir + "/absent.json"), std::string::npos);
    // read_file_to_string throws on a missing file, and for an existing one returns exactly as
    // many bytes as the file holds.
    EXPECT_THROW(velkan::read_file_to_string(files.dir + "/absent.json"), std::runtime_error);
    EXPECT_EQ(velkan::read_file_to_string(files.tokenizer).size(), std::filesystem::file_size(files.tokenizer));

    // An empty tokenizer path is a plain refusal.
    what.clear();
    err = stderr_of([&] {
        try {
            // An empty path is refused before any file is opened, with "Tokenizer loading failed"
            // rather than the initialization message.
            velkan::PipelineImpl p(files.model, "", "", 64, 0);
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
    });
    EXPECT_EQ(what, "Tokenizer loading failed");
    EXPECT_NE(err.find("Tokenizer path cannot be empty"), std::string::npos);
}

TEST(DecoderLoader, VisionWidthMustMatchTheHiddenSize) {
    // Decoder hidden size 32 against a vision fixture whose output width is 24.
    ModelFiles files = write_text_model("vision_width", kavri_fixture::DecoderFixtureConfig::image_model(32));
    files.vision = files.dir + "/vision.gguf";
    kavri_fixture::write_vision_fixture(files.vision, vision_config(24));
    const auto [what, err] = failed_construction(files, 64);
    EXPECT_EQ(what, "Model loading failed");
    EXPECT_NE(err.find("Vision output width 24 does not match the decoder hidden size 32"), std::string::npos) << err;
}

// Cache rows that were never written are read (masked): they must be finite.
TEST(DecoderLoader, KvCacheStartsCleared) {
    const ModelFiles files = write_text_model("kv_clear");
    auto p = make_pipeline(files, 64);
    const std::vector<int> ids = {4, 8, 15, 16, 23, 42};
    const auto expected = decoder_ref::Reference(files.fixture).text_logits(ids);
    for (int round = 0; round < 3; round++) {
        for (const auto& layer : p->language_model->layers) {
            for (ggml_tensor* cache : {layer.self_attn.k_cache, layer.self_attn.v_cache}) {
                // F16 values are read as raw bits, so the check demands exact zero bits rather
                // than values that merely compare equal to 0.
                std::vector<uint16_t> bits(ggml_nelements(cache));
                ggml_backend_tensor_get(cache, bits.data(), 0, ggml_nbytes(cache));
                for (uint16_t b : bits) ASSERT_EQ(b, 0u) << "round " << round;
                // Poison the memory the next load may get back.
                std::fill(bits.begin(), bits.end(), uint16_t(0x7e00));  // F16 NaN
                // Writes NaN over the caches so that a reload which reuses this memory without
                // clearing it fails the zero check in the next round.
                ggml_backend_tensor_set(cache, bits.data(), 0, ggml_nbytes(cache));
            }
        }
        // The first reload follows the poisoning; the evaluation after it must still match the
        // reference logits.
        p->reset_state();
        ASSERT_TRUE(p->load_model(files.model, "", 64));
        EXPECT_LT(decoder_ref::relative_error(eval_text(*p, ids), expected), 1e-3);
        // The second reload follows an evaluation that wrote cache rows, so the next round's zero
        // check also covers a load after real use.
        p->reset_state();
        ASSERT_TRUE(p->load_model(files.model, "", 64));
    }
}

// A reload that fails leaves no half-loaded network to run.
TEST(DecoderLoader, FailedReloadLeavesNothingToRun) {
    const ModelFiles good = write_text_model("reload_good");
    kavri_fixture::DecoderFixtureFaults missing;
    missing.tensors.omit = "layers.0.mlp.gate_proj.weight";
    const ModelFiles bad = write_text_model("reload_bad", {}, missing);
    kavri_fixture::DecoderFixtureFaults misshaped;
    misshaped.tensors.wrong_shape = "norm.weight";
    const ModelFiles bad_shape = write_text_model("reload_shape", {}, misshaped);

    auto p = make_pipeline(good, 64);
    // A missing weight makes load_model throw.
    std::string err = stderr_of([&] { EXPECT_THROW(p->load_model(bad.model, "", 64), std::runtime_error); });
    EXPECT_EQ(p->language_model, nullptr);
    err = stderr_of([&] { EXPECT_FALSE(p->evaluate_request(text_request({1, 2}))); });
    EXPECT_NE(err.find("Model not loaded"), std::string::npos) << err;

    ASSERT_TRUE(p->load_model(good.model, "", 64));
    EXPECT_FALSE(eval_text(*p, {1, 2}).empty());
    // A wrongly shaped weight makes load_model return false instead of throwing; both failure
    // paths must clear the network.
    err = stderr_of([&] { EXPECT_FALSE(p->load_model(bad_shape.model, "", 64)); });
    EXPECT_EQ(p->ctx->language_model, nullptr);
    err = stderr_of([&] { EXPECT_FALSE(p->evaluate_request(text_request({1, 2}))); });
    EXPECT_NE(err.find("Model not loaded"), std::string::npos) << err;
}
