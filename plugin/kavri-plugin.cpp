#define KAVRI_PLUGIN_API extern "C" __attribute__((visibility("default")))

KAVRI_PLUGIN_API const char* plugin_id() { return "kavriml"; }
