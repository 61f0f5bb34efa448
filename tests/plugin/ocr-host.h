// OCR as a host drives it: forced-text model files for the create record, and infer calls
// whose result records are copied out and freed the way a host frees them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugin-host.h"

namespace ocr_host {

// What the forced recognizer reads from any region: ASCII and a three-byte UTF-8 character.
extern const char kForcedText[];

// Written once at build time (plugin_adapter_models): a detector that finds one region over
// the whole image, one that finds none, the forced recognizer, its dictionary and an image.
struct OcrFiles {
    std::string text_detector;
    std::string blank_detector;
    std::string recognizer;
    std::string dictionary;
    std::string image;
};

void write_shared_files(const std::string& dir);
const OcrFiles& shared_files();

// A "pellanocr" create record on the shared files with `detector` (default: the text one).
ml_CVCreateInput create_input(const OcrFiles& files, const std::string* detector = nullptr);
// A new adapter created on the shared files; throws std::runtime_error when create fails.
plugin_host::CvPtr created_cv();

struct Line {
    std::string text;
    float confidence = 0.0f;
    bool reserved_zero = true;  // every field the record table marks zero is zero
};

// One infer call's outputs, copied; what the plug-in allocated is freed with free().
struct Reading {
    int32_t status = 0;
    bool results_null = false;
    int32_t result_count = 0;
    std::vector<Line> lines;
};

Reading infer(kavri::ICv& cv, const char* image_path);

}  // namespace ocr_host
