/*
 * Builds the OCR fixture files the host tests read, and drives one adapter the way a host would.
 * write_shared_files writes the forced-output detectors, the recognizer, the dictionary and an
 * image into a directory. shared_files names the same paths under the build's adapter directory,
 * so it finds what the build step wrote. create_input and created_cv turn those paths into a
 * create record and a created adapter. infer copies one call's result records and frees what the
 * plug-in allocated, as a host would.
 */
#include "ocr-host.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "ocr-fixtures.h"
#include "ocr-rigged.h"

namespace ocr_host {

// The same bytes as the dictionary's three entries, written in order.
const char kForcedText[] = "Hi\xe4\xb8\xad";

namespace {

// The writer and shared_files both build their paths here, so the names they use always agree.
OcrFiles files_in(const std::string& dir) {
    return {dir + "/det-text.gguf", dir + "/det-blank.gguf", dir + "/rec.gguf", dir + "/dict.txt", dir + "/page.ppm"};
}

}  // namespace

void write_shared_files(const std::string& dir) {
    std::filesystem::create_directories(dir);
    const OcrFiles files = files_in(dir);
    // The detector's last bias alone decides: far above zero everywhere is one region.
    kavri_fixture::write_ocr_detector(files.text_detector, ocr_test::detector_forcing(30.0f));
    // The same detector with the bias at -30 instead of +30: the fixture that finds no region.
    kavri_fixture::write_ocr_detector(files.blank_detector, ocr_test::detector_forcing(-30.0f));
    // Classes: blank, the three dictionary entries, space.
    kavri_fixture::write_ocr_recognizer(files.recognizer, ocr_test::recognizer_forcing(5, 1, 2, 3));
    std::ofstream dict(files.dictionary);
    dict << "H\ni\n\xe4\xb8\xad\n";
    // A failed write throws with the file's path, and the models tool reports it and exits with
    // status 1.
    if (!dict.flush()) {
        throw std::runtime_error("cannot write " + files.dictionary);
    }
    ocr_test::write_test_image(files.image, 200, 64);
}

const OcrFiles& shared_files() {
    // KAVRI_HOST_ADAPTER_DIR is fixed at build time. The static fixes the paths on first call and
    // keeps their strings alive for the process.
    static const OcrFiles files = files_in(std::string(KAVRI_HOST_ADAPTER_DIR) + "/ocr");
    return files;
}

ml_CVCreateInput create_input(const OcrFiles& files, const std::string* detector) {
    ml_CVCreateInput in{};
    in.model_name = "pellanocr";
    // The record holds c_str pointers, so it stays valid only while files, and *detector when
    // given, are alive.
    in.detection_model_path = detector != nullptr ? detector->c_str() : files.text_detector.c_str();
    in.recognition_model_path = files.recognizer.c_str();
    in.character_dict_path = files.dictionary.c_str();
    return in;
}

plugin_host::CvPtr created_cv() {
    plugin_host::CvPtr cv = plugin_host::make_cv();
    if (!cv) {
        throw std::runtime_error("the plug-in made no computer-vision adapter");
    }
    const ml_CVCreateInput in = create_input(shared_files());
    const int32_t status = cv->create(&in);
    // Any status other than ML_SUCCESS throws with the number, so a test fails at setup with the
    // code shown.
    if (status != ML_SUCCESS) {
        throw std::runtime_error("create failed with status " + std::to_string(status));
    }
    return cv;
}

namespace {

template <typename T>
bool all_zero(const T& field) {
    // Checks raw bytes, so a floating -0.0 or any padding byte that is set counts as nonzero.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&field);
    for (size_t i = 0; i < sizeof(field); i++) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

Reading infer(kavri::ICv& cv, const char* image_path) {
    // Host values the plug-in must replace; the sentinel array is the host's, never freed.
    static ml_CVResult sentinel[1];
    // The sentinel and -7 are host values the plug-in must overwrite. If results still points at
    // the sentinel, there is nothing of the plug-in's to read or free.
    ml_CVInferOutput out{sentinel, -7};
    const ml_CVInferInput in{image_path};
    Reading reading;
    reading.status = cv.infer(&in, &out);
    reading.results_null = out.results == nullptr;
    reading.result_count = out.result_count;
    // Returns early without freeing when results is null or unchanged. Status and count are still
    // reported.
    if (out.results == nullptr || out.results == sentinel) {
        return reading;
    }
    for (int32_t i = 0; i < out.result_count; i++) {
        const ml_CVResult& r = out.results[i];
        Line line;
        // A null text is recorded as "(null)" rather than dereferenced.
        line.text = r.text != nullptr ? r.text : "(null)";
        line.confidence = r.confidence;
        line.reserved_zero = all_zero(r.reserved_0x00) && all_zero(r.reserved_0x08) && all_zero(r.reserved_0x0c) &&
                             all_zero(r.reserved_0x14) && all_zero(r.reserved_0x30) && all_zero(r.reserved_0x38);
        reading.lines.push_back(line);
        // Each text is freed, then the array itself, matching Reading's note that plug-in
        // allocations are freed with free().
        std::free(r.text);
    }
    std::free(out.results);
    return reading;
}

}  // namespace ocr_host
