// Writes a folder of tiny models, laid out the way the plug-in looks for them, so the main
// job runs on any machine (the generated text is noise; the OCR networks and the reranker
// have hand-set weights whose answers a reader can check).
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <stb_image_write.h>

#include "decoder-fixture.h"
#include "ocr-fixtures.h"
#include "ocr-rigged.h"
#include "rerank-fixture.h"
#include "vision-fixture.h"

namespace fs = std::filesystem;

namespace {

// A colour ramp with a little noise: something for the vision encoder and the OCR detector.
void write_picture(const fs::path& path, int width, int height, unsigned seed) {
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
        throw std::runtime_error("cannot write " + path.string());
    }
}

// An image-capable decoder, its vision encoder and a tokenizer with the chat tokens.
void write_tiny_vlm(const fs::path& dir) {
    kavri_fixture::write_decoder_fixture((dir / "model.gguf").string(),
                                         kavri_fixture::DecoderFixtureConfig::image_model(32), {}, false);
    kavri_fixture::VisionFixtureConfig vision;
    vision.out_hidden_size = 32;  // the decoder's width
    vision.patch_size = 16;       // the pre-processing's patch size
    kavri_fixture::write_vision_fixture((dir / "mmproj.gguf").string(), vision, {}, false);
    kavri_fixture::write_model_tokenizer((dir / "tokenizer.json").string(), 151656,
                                         kavri_fixture::chat_special_tokens());
}

// What the OCR networks read in any picture: three characters of the dictionary, the
// middle one standing for every column between the first and the last.
constexpr char kOcrWord[] = "Hey";

// OCR networks with hand-set weights: the detector sees one region over the whole image and
// the recognizer reads kOcrWord in it (the OCR tests' forcing), so the main job's answer is
// known where the vision-language answer is noise.
void write_tiny_ocr(const fs::path& dir) {
    const fs::path dict_path = dir / "ocr-dict.txt";
    std::ofstream dict(dict_path);
    for (char c = '!'; c <= '~'; c++) {
        dict << c << '\n';
    }
    if (!dict.flush()) {
        throw std::runtime_error("cannot write " + dict_path.string());
    }
    kavri_fixture::write_ocr_detector((dir / "ocr-det.gguf").string(), ocr_test::detector_forcing(30.0f));
    const auto class_of = [](char c) { return c - '!' + 1; };  // class 0 is the blank
    const int64_t classes = ('~' - '!' + 1) + 2;               // blank, the dictionary, space
    kavri_fixture::write_ocr_recognizer(
        (dir / "ocr-rec.gguf").string(),
        ocr_test::recognizer_forcing(classes, class_of(kOcrWord[0]), class_of(kOcrWord[1]), class_of(kOcrWord[2])));
}

// A reranker with hand-set weights whose score rises with the words a document shares with
// the query, and its tokenizer (a small English vocabulary).
void write_tiny_reranker(const fs::path& dir) {
    kavri_fixture::write_overlap_model((dir / "rerank.gguf").string());
    kavri_fixture::write_rerank_tokenizer((dir / "rerank-tokenizer.json").string());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::string(argv[1]).empty() || argv[1][0] == '-') {
        std::cerr << "usage: kavri-tiny-models DIR\n"
                     "Writes tiny models into DIR (made if missing), with random weights unless noted:\n"
                     "  model.gguf, tokenizer.json, mmproj.gguf   the vision-language model\n"
                     "  ocr-det.gguf, ocr-rec.gguf, ocr-dict.txt  the OCR networks, hand-set to read \""
                  << kOcrWord << "\"\n"
                     "  rerank.gguf, rerank-tokenizer.json        the reranker, hand-set to score shared words\n"
                     "  picture.png                               a picture to ask about\n";
        return 2;
    }
    const fs::path dir = argv[1];
    try {
        fs::create_directories(dir);
        write_tiny_vlm(dir);
        write_tiny_ocr(dir);
        write_tiny_reranker(dir);
        write_picture(dir / "picture.png", 96, 64, 1);
    } catch (const std::exception& e) {
        std::cerr << "kavri-tiny-models: " << e.what() << "\n";
        return 1;
    }
    std::cout << "tiny models written to " << dir.string() << "\n";
    return 0;
}
