/*
 * Builds on-disk fixtures and pipelines for the decoder tests. write_text_model makes a scratch
 * folder per process, writes a GGUF model from a fixture config and puts a small tokenizer beside
 * it; write_image_model adds a vision file. ModelFiles holds its ScratchDir through a shared_ptr,
 * so the folder lasts until the last copy is destroyed. make_pipeline opens those files, run_chunk
 * and eval_text drive the pipeline and return logits, and random_ids gives reproducible token ids.
 */
#include "decoder-test-support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include <unistd.h>

#include "test-paths.h"
#include "tiny-tokenizer.h"

namespace decoder_test {

namespace {

void write_tokenizer(ModelFiles& files) {
    files.tokenizer = files.dir + "/tokenizer.json";
    // A vocabulary of 300 tokens, with the two end markers at ids 297 and 299.
    kavri_testing::write_tiny_tokenizer(files.tokenizer, 300, {{"<|im_end|>", 297}, {"<|endoftext|>", 299}});
}

}  // namespace

// Tests run as parallel processes: each gets folders of its own.
ScratchDir::ScratchDir(const std::string& name)
    : path(kavri_test::temp_dir("decoder-" + std::to_string(getpid()) + "-" + name)) {}

// The error_code overload keeps a failed removal from throwing out of a destructor.
ScratchDir::~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

ModelFiles write_text_model(const std::string& name, const kavri_fixture::DecoderFixtureConfig& config,
                            const kavri_fixture::DecoderFixtureFaults& faults) {
    ModelFiles files;
    // The scratch folder is created first because every other path is built from its path.
    files.scratch = std::make_shared<ScratchDir>(name);
    files.dir = files.scratch->path;
    files.model = files.dir + "/model.gguf";
    files.fixture = kavri_fixture::write_decoder_fixture(files.model, config, faults);
    write_tokenizer(files);
    return files;
}

kavri_fixture::VisionFixtureConfig vision_config(uint32_t hidden) {
    kavri_fixture::VisionFixtureConfig c;
    c.out_hidden_size = hidden;
    return c;
}

ModelFiles write_image_model(const std::string& name, uint32_t layers) {
    auto config = kavri_fixture::DecoderFixtureConfig::image_model(32);
    config.num_hidden_layers = layers;
    ModelFiles files = write_text_model(name, config);
    files.vision = files.dir + "/vision.gguf";
    files.vision_fixture = kavri_fixture::write_vision_fixture(files.vision, vision_config(32));
    return files;
}

std::unique_ptr<velkan::PipelineImpl> make_pipeline(const ModelFiles& files, int n_ctx) {
    auto p = std::make_unique<velkan::PipelineImpl>(files.model, files.tokenizer, files.vision, n_ctx, 0);
    // Tiny graphs: one worker avoids waking a pool of threads per graph on a busy machine.
    p->init_threadpool(1);
    return p;
}

mm_process::BatchFeatures text_request(const std::vector<int>& ids) {
    mm_process::BatchFeatures f;
    f.input_ids = xt::xarray<int32_t>::from_shape({ids.size()});
    std::copy(ids.begin(), ids.end(), f.input_ids.begin());
    return f;
}

std::vector<float> run_chunk(velkan::PipelineImpl& p, const MMChunk& chunk) {
    // Runs at the current n_past. A null result means the compute failed, and n_past is left
    // unchanged.
    ggml_tensor* out = p.forward_graph_compute(chunk, p.n_past);
    if (out == nullptr) {
        return {};
    }
    // Waits for the scheduler to finish before the output tensor is read back.
    ggml_backend_sched_synchronize(p.ctx->sched.get());
    std::vector<float> logits(ggml_nelements(out));
    ggml_backend_tensor_get(out, logits.data(), 0, ggml_nbytes(out));
    // n_past advances by the chunk's token count only after its logits were read.
    p.n_past += static_cast<int>(chunk.input_ids.size());
    return logits;
}

std::vector<float> eval_text(velkan::PipelineImpl& p, const std::vector<int>& ids) {
    if (!p.evaluate_request(text_request(ids))) {
        return {};
    }
    return p.logits;
}

// The same seed gives the same ids. Ids fall in [0, vocab - 1], so vocab must be at least 1.
std::vector<int> random_ids(size_t n, int vocab, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(0, vocab - 1);
    std::vector<int> ids(n);
    for (int& id : ids) id = dist(rng);
    return ids;
}

}  // namespace decoder_test
