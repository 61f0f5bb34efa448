// The main job until the plug-in stands: a conversation with an image streamed through the
// vision-language pipeline, and an image read by the OCR pipeline. Without model paths it
// writes tiny random-weight models first, so the whole road runs on any machine.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <stb_image_write.h>

#include "decoder-fixture.h"
#include "ggml-backend.h"
#include "kavri_sampling.h"
#include "mm_process.h"
#include "ocr-fixtures.h"
#include "ocr-pipeline.h"
#include "velkan.h"
#include "vision-fixture.h"

namespace fs = std::filesystem;

namespace {

struct Options {
    std::string model, tokenizer, vision, image, prompt = "Describe this picture.";
    std::string ocr_det, ocr_rec, ocr_dict, ocr_image;
    int max_tokens = 24;
    int seed = 42;
    int n_ctx = 4096;
};

void usage() {
    std::cerr << "usage: kavri-demo [--model M --tokenizer T --vision V] [--image I] [--prompt P]\n"
                 "                  [--max-tokens N] [--seed S] [--ctx N]\n"
                 "                  [--ocr-det D --ocr-rec R --ocr-dict C] [--ocr-image I]\n"
                 "Without model paths, tiny random-weight models are written to a temporary folder.\n";
}

bool parse(int argc, char** argv, Options& o) {
    const std::map<std::string, std::string*> strings = {
        {"--model", &o.model},       {"--tokenizer", &o.tokenizer}, {"--vision", &o.vision},
        {"--image", &o.image},       {"--prompt", &o.prompt},       {"--ocr-det", &o.ocr_det},
        {"--ocr-rec", &o.ocr_rec},   {"--ocr-dict", &o.ocr_dict},   {"--ocr-image", &o.ocr_image}};
    const std::map<std::string, int*> ints = {{"--max-tokens", &o.max_tokens}, {"--seed", &o.seed}, {"--ctx", &o.n_ctx}};
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            return false;
        }
        if (auto s = strings.find(arg); s != strings.end()) {
            *s->second = argv[++i];
        } else if (auto n = ints.find(arg); n != ints.end()) {
            *n->second = std::atoi(argv[++i]);
        } else {
            return false;
        }
    }
    return true;
}

void write_picture(const std::string& path, int width, int height, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> px(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            uint8_t* p = &px[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = static_cast<uint8_t>(255 * x / width);
            p[1] = static_cast<uint8_t>(255 * y / height);
            p[2] = static_cast<uint8_t>(rng() & 0x3f);
        }
    }
    if (stbi_write_png(path.c_str(), width, height, 3, px.data(), width * 3) == 0) {
        throw std::runtime_error("cannot write " + path);
    }
}

// A tiny image-capable decoder, its vision encoder and a tokenizer with the chat tokens.
void write_tiny_vlm(const fs::path& dir, Options& o) {
    o.model = (dir / "model.gguf").string();
    o.vision = (dir / "vision.gguf").string();
    o.tokenizer = (dir / "tokenizer.json").string();
    kavri_fixture::write_decoder_fixture(o.model, kavri_fixture::DecoderFixtureConfig::image_model(32), {}, false);
    kavri_fixture::VisionFixtureConfig vision;
    vision.out_hidden_size = 32;
    vision.patch_size = 16;  // the pre-processing's patch size
    kavri_fixture::write_vision_fixture(o.vision, vision, {}, false);
    kavri_fixture::write_model_tokenizer(o.tokenizer, 151656,
                                         {{"<|endoftext|>", 151643},
                                          {"<|im_start|>", 151644},
                                          {"<|im_end|>", 151645},
                                          {"<|vision_start|>", 151652},
                                          {"<|vision_end|>", 151653},
                                          {"<|image_pad|>", 151655}});
}

// Random-weight OCR networks whose detector sees one region over the whole image.
void write_tiny_ocr(const fs::path& dir, Options& o) {
    o.ocr_det = (dir / "det.gguf").string();
    o.ocr_rec = (dir / "rec.gguf").string();
    o.ocr_dict = (dir / "dict.txt").string();
    std::ofstream dict(o.ocr_dict);
    for (char c = '!'; c <= '~'; c++) {
        dict << c << '\n';
    }
    kavri_fixture::OcrFixtureOptions det;
    det.values["head.binarize.conv3.bias"] = {30.0f};
    kavri_fixture::write_ocr_detector(o.ocr_det, det);
    kavri_fixture::OcrFixtureOptions rec;
    rec.classes = ('~' - '!' + 1) + 2;  // blank, the dictionary, space
    kavri_fixture::write_ocr_recognizer(o.ocr_rec, rec);
}

bool print_piece(const std::string& piece) {
    std::cout << piece << std::flush;
    return true;
}

int run_vlm(const Options& o) {
    std::cout << "== vision-language: " << o.model << "\n";
    std::unique_ptr<velkan::Pipeline> pipeline(
        velkan::create_pipeline(o.model, o.tokenizer, o.vision, o.n_ctx, 0));
    if (!pipeline->is_initialized()) {
        std::cerr << "pipeline not initialized\n";
        return 1;
    }
    pipeline->init_threadpool(0);
    kavri_sampler_params params;
    params.seed = o.seed;
    params.temperature = 0.8f;
    params.top_k = 40;
    params.top_p = 0.95f;
    pipeline->set_sampler(params);

    auto processor = mm_process::velkan::create_velkan_processor(o.tokenizer);
    if (!processor) {
        std::cerr << "cannot create the processor for " << o.tokenizer << "\n";
        return 1;
    }
    mm_process::ChatMessage message(mm_process::ChatMessage::ROLE_USER, o.prompt);
    if (!o.image.empty()) {
        mm_process::MMContent item;
        item.type = mm_process::MMContent::TYPE_IMAGE;
        item.image = o.image;
        message.contents.push_back(item);
    }
    const std::vector<mm_process::ChatMessage> messages = {message};
    const std::string prompt =
        mm_process::velkan::apply_chat_template(messages, true, false, processor->vision_markers());
    auto [images, videos] = mm_process::velkan::process_mm_info(messages);
    mm_process::BatchFeatures features = processor->process(prompt, images, videos);
    std::cout << "prompt: " << features.input_ids.size() << " tokens, " << images.size() << " image(s)\n";

    pipeline->detokenize(std::vector<int>(features.input_ids.begin(), features.input_ids.end()));
    const auto start = std::chrono::steady_clock::now();
    int token = pipeline->generate_next_token(features);
    const auto first = std::chrono::steady_clock::now();
    int generated = 0;
    std::string stop = "limit";
    std::cout << "answer: ";
    while (generated < o.max_tokens) {
        if (token < 0) {
            stop = "error";
            break;
        }
        if (pipeline->is_eog(token)) {
            stop = "end token";
            break;
        }
        print_piece(pipeline->detokenize({token}));
        generated++;
        if (generated == o.max_tokens) {
            break;
        }
        token = pipeline->generate_next_token(std::vector<int>{token});
    }
    print_piece(pipeline->finish_streaming());
    const auto end = std::chrono::steady_clock::now();
    const double ttft = std::chrono::duration<double, std::milli>(first - start).count();
    const double decode = std::chrono::duration<double, std::milli>(end - first).count();
    std::cout << "\nstop: " << stop << ", " << generated << " tokens, first token " << ttft << " ms, "
              << (generated > 1 ? (generated - 1) * 1000.0 / decode : 0.0) << " tokens/s after it\n";
    return stop == "error" ? 1 : 0;
}

int run_ocr(const Options& o) {
    std::cout << "\n== OCR: " << o.ocr_image << "\n";
    auto ocr = pellan_ocr::create_ocr_pipeline({o.ocr_det, o.ocr_rec, o.ocr_dict});
    if (!ocr || !ocr->is_initialized()) {
        std::cerr << "OCR pipeline not initialized\n";
        return 1;
    }
    const auto lines = ocr->run_with_details(o.ocr_image);
    std::cout << lines.size() << " line(s)\n";
    for (size_t i = 0; i < lines.size(); i++) {
        std::cout << "  " << i << ": \"" << lines[i].text << "\" (score " << lines[i].score << ")\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        usage();
        return 2;
    }
    const char* root = std::getenv("KAVRI_PLUGIN_PATH");
    if (root == nullptr || *root == '\0') {
        std::cerr << "KAVRI_PLUGIN_PATH is not set\n";
        return 2;
    }
    ggml_backend_load_all_from_path((fs::path(root) / "common" / "lib").string().c_str());
    try {
        const fs::path dir = fs::temp_directory_path() / "kavri-demo";
        fs::create_directories(dir);
        if (o.model.empty()) {
            std::cout << "writing tiny models to " << dir.string() << "\n";
            write_tiny_vlm(dir, o);
            if (o.image.empty()) {
                o.image = (dir / "picture.png").string();
                write_picture(o.image, 96, 64, 1);
            }
        }
        if (o.ocr_det.empty()) {
            write_tiny_ocr(dir, o);
        }
        if (o.ocr_image.empty()) {
            o.ocr_image = o.image.empty() ? (dir / "picture.png").string() : o.image;
            if (!fs::exists(o.ocr_image)) {
                write_picture(o.ocr_image, 96, 64, 1);
            }
        }
        const int vlm = run_vlm(o);
        const int ocr = run_ocr(o);
        return vlm != 0 ? vlm : ocr;
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
}
