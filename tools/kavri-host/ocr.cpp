#include "ocr.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "plugin-library.h"

namespace kavri_host {

namespace {

std::unique_ptr<kavri::ICv> create_ocr(kavri::Plugin& plugin, const OcrOptions& o) {
    std::unique_ptr<kavri::ICv> cv(plugin.create_cv());
    if (!cv) {
        throw HostError("the plug-in offers no computer-vision model");
    }
    ml_CVCreateInput in{};
    in.model_name = "pellanocr";
    in.detection_model_path = o.detector.c_str();
    in.recognition_model_path = o.recognizer.c_str();
    in.character_dict_path = o.dictionary.c_str();
    check_status(cv->create(&in), "loading the OCR models");
    return cv;
}

void read_image(kavri::ICv& cv, const std::string& image) {
    const ml_CVInferInput in{image.c_str()};
    ml_CVInferOutput out{};
    const int32_t status = cv.infer(&in, &out);
    // The array and every text in it are the host's to free, whatever the status.
    const PluginMemory<ml_CVResult> results(out.results);
    const int32_t count = results ? out.result_count : 0;
    std::vector<PluginMemory<char>> texts;
    for (int32_t i = 0; i < count; i++) {
        texts.emplace_back(results.get()[i].text);
    }
    check_status(status, "reading the image");
    if (out.result_count > 0 && !results) {
        throw HostError("the plug-in counted text lines without handing them over");
    }
    std::printf("%s: %d line(s)\n", image.c_str(), count);
    for (int32_t i = 0; i < count; i++) {
        std::printf("  %.3f  %s\n", results.get()[i].confidence, texts[i] ? texts[i].get() : "");
    }
    std::fflush(stdout);
}

}  // namespace

void run_ocr(kavri::Plugin& plugin, const OcrOptions& o) {
    for (const std::string& image : o.images) {
        require_file(image, "image");
    }
    const std::unique_ptr<kavri::ICv> cv = create_ocr(plugin, o);
    for (const std::string& image : o.images) {
        read_image(*cv, image);
    }
}

}  // namespace kavri_host
