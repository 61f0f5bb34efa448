// Shared helpers of the decoder tests: fixture files, pipelines and requests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "decoder-fixture.h"
#include "mm-process.h"
#include "velkan-impl.h"
#include "vision-fixture.h"

namespace decoder_test {

// A folder of one test process, removed with the last copy of its owner.
struct ScratchDir {
    std::string path;
    explicit ScratchDir(const std::string& name);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
};

// A model file (and its weights) in a fresh test folder, with a tokenizer beside it.
struct ModelFiles {
    std::shared_ptr<ScratchDir> scratch;
    std::string dir;
    std::string model;
    std::string tokenizer;
    std::string vision;  // empty unless written
    kavri_fixture::DecoderFixture fixture;
    kavri_fixture::VisionFixture vision_fixture;
};

ModelFiles write_text_model(const std::string& name, const kavri_fixture::DecoderFixtureConfig& config = {},
                            const kavri_fixture::DecoderFixtureFaults& faults = {});

// The vision encoder of the test fixtures with its output width set to `hidden`.
kavri_fixture::VisionFixtureConfig vision_config(uint32_t hidden);

// An image-capable model (vocabulary past the image ids, tied embeddings) plus a vision file.
ModelFiles write_image_model(const std::string& name, uint32_t layers = 2);

// A pipeline computing on one CPU thread.
std::unique_ptr<velkan::PipelineImpl> make_pipeline(const ModelFiles& files, int n_ctx);

mm_process::BatchFeatures text_request(const std::vector<int>& ids);

// Runs one chunk at the pipeline's n_past, advances n_past and returns its logits.
std::vector<float> run_chunk(velkan::PipelineImpl& p, const MMChunk& chunk);

// Evaluates `ids` as one request and returns the last logits (empty on failure).
std::vector<float> eval_text(velkan::PipelineImpl& p, const std::vector<int>& ids);

std::vector<int> random_ids(size_t n, int vocab, unsigned seed);

}  // namespace decoder_test
