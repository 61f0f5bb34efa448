// The ocr command: the text lines the plug-in's OCR model reads in images.
#pragma once

#include "kavri-plugin.h"
#include "options.h"

namespace kavri_host {

// Prints "IMAGE: N line(s)" and then each line as "  SCORE  TEXT", image by image.
// Throws HostError on a failure.
void run_ocr(kavri::Plugin& plugin, const OcrOptions& options);

}  // namespace kavri_host
