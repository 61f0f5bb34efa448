#pragma once

#define PELLAN_OCR_API __attribute__((visibility("default")))

namespace pellan_ocr {

PELLAN_OCR_API const char* print_system_info();

}  // namespace pellan_ocr
