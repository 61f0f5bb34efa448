#include "velkan-vision.h"

#include "kavri-common.h"

namespace velkan_vision {

const char* print_system_info() { return ::print_system_info(); }

}  // namespace velkan_vision
