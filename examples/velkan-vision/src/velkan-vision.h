#pragma once

#define VELKAN_VISION_API __attribute__((visibility("default")))

namespace velkan_vision {

VELKAN_VISION_API const char* print_system_info();

}  // namespace velkan_vision
