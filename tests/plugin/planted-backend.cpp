// A library named like one of ggml's CPU backends whose constructor marks the process that
// loads it: planted in a working directory to show that creating adapters does not load it.
#include <cstdlib>

namespace {

__attribute__((constructor)) void mark_process() { setenv("KAVRI_PLANTED_BACKEND_LOADED", "1", 1); }

}  // namespace
