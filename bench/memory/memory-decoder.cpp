// Decoder: F16 matrices, width 1024, 4 layers, 32000 tokens; its KV cache is allowed on top.
#include "decoder-fixture.h"
#include "memory-probe.h"
#include "tiny-tokenizer.h"
#include "velkan-impl.h"

int main() {
    const std::string dir = memory_bench::setup("decoder");
    kavri_fixture::DecoderFixtureConfig c;
    c.hidden_size = 1024;
    c.intermediate_size = 3072;
    c.num_attention_heads = 8;
    c.num_key_value_heads = 4;
    c.head_dim = 128;
    c.num_hidden_layers = 4;
    c.vocab_size = 32000;
    c.bos_token_id = 31990;
    c.eos_token_id = 31991;
    c.matrix_type = GGML_TYPE_F16;
    const std::string model = dir + "/decoder.gguf", tokenizer = dir + "/tokenizer.json";
    kavri_fixture::write_decoder_fixture(model, c, {}, false);
    kavri_testing::write_tiny_tokenizer(tokenizer, 300, {{"<|im_end|>", 297}});
    const int n_ctx = 1024;
    // F16 keys and values: layers x 2 x context x cached heads x head size x 2 bytes.
    const double kv_bytes = double(c.num_hidden_layers) * 2 * n_ctx * c.num_key_value_heads * c.head_dim * 2;
    memory_bench::measure({"decoder", {model}, kv_bytes, [&] {
                               auto p = std::make_shared<velkan::PipelineImpl>(model, tokenizer, "", n_ctx, 0);
                               return std::function<void()>([p]() mutable { p.reset(); });
                           }});
    return 0;
}
