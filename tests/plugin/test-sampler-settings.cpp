// Which sampler setting each field of the host's sampler record reaches. Every field gets a
// value of its own, so a field copied to another's place (two penalties swapped, say) shows
// even where the two settings would sample alike.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sampler-settings.h"

namespace {

struct Field {
    const char* host_field;
    void (*set)(ml_SamplerConfig&, float);
    size_t offset;  // in kavri_sampler_params
    bool is_int;
    float value;    // an int field holds the value as an integer
};

// The eight settings with values no two of which are alike, and where each lands.
const Field kFields[] = {
    {"param0 (temperature)", [](ml_SamplerConfig& c, float v) { c.param0 = v; }, 0x14, false, 0.625f},
    {"param1 (top-p)", [](ml_SamplerConfig& c, float v) { c.param1 = v; }, 0x0c, false, 0.875f},
    {"param2 (top-k)", [](ml_SamplerConfig& c, float v) { c.param2 = static_cast<int32_t>(v); }, 0x08, true, 17.0f},
    {"param3 (min-p)", [](ml_SamplerConfig& c, float v) { c.param3 = v; }, 0x10, false, 0.0625f},
    {"param4 (repetition penalty)", [](ml_SamplerConfig& c, float v) { c.param4 = v; }, 0x2c, false, 1.375f},
    {"param5 (presence penalty)", [](ml_SamplerConfig& c, float v) { c.param5 = v; }, 0x34, false, 0.25f},
    {"param6 (frequency penalty)", [](ml_SamplerConfig& c, float v) { c.param6 = v; }, 0x30, false, 0.5f},
    {"param7 (seed)", [](ml_SamplerConfig& c, float v) { c.param7 = static_cast<int32_t>(v); }, 0x00, true, 4099.0f},
};

template <typename T>
T read_at(const kavri_sampler_params& p, size_t offset) {
    T value;
    std::memcpy(&value, reinterpret_cast<const char*>(&p) + offset, sizeof value);
    return value;
}

}  // namespace

TEST(SamplerSettings, EachHostFieldReachesItsOwnSetting) {
    ml_SamplerConfig config{};
    for (const Field& f : kFields) {
        f.set(config, f.value);
    }

    const kavri_sampler_params params = kavri::sampler_params(config);
    for (const Field& f : kFields) {
        SCOPED_TRACE(f.host_field);
        if (f.is_int) {
            EXPECT_EQ(read_at<int32_t>(params, f.offset), static_cast<int32_t>(f.value));
        } else {
            EXPECT_EQ(read_at<float>(params, f.offset), f.value);
        }
    }
    // Everything else keeps the library's defaults.
    const kavri_sampler_params defaults;
    EXPECT_EQ(params.penalty_last_n, defaults.penalty_last_n);
    EXPECT_EQ(params.eog_token_ids, defaults.eog_token_ids);
    EXPECT_EQ(std::memcmp(params.reserved_0x18, defaults.reserved_0x18, sizeof defaults.reserved_0x18), 0);
    EXPECT_EQ(std::memcmp(params.reserved_0x50, defaults.reserved_0x50, sizeof defaults.reserved_0x50), 0);
    EXPECT_EQ(params.grammar, "");
}
