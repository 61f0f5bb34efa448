#include "velkan.h"

#include "kavri-common.h"

namespace velkan {

const char* print_system_info() { return ::print_system_info(); }

}  // namespace velkan
