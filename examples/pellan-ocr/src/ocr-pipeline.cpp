#include "ocr-pipeline.h"

#include "kavri-common.h"

namespace pellan_ocr {

const char* print_system_info() { return ::print_system_info(); }

}  // namespace pellan_ocr
