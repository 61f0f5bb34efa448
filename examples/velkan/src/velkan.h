#pragma once

#define VELKAN_API __attribute__((visibility("default")))

namespace velkan {

VELKAN_API const char* print_system_info();

}  // namespace velkan
