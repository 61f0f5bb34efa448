// The host bridge's one global: null until the host installs a log function.
#include "kavri-plugin.h"

extern "C" {
ml_LogFunction ml_log = nullptr;
}
