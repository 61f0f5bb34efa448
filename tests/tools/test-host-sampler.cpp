// Which field of the plug-in's sampler record each sampler option of kavri-host fills.
// Every option gets a value of its own, so an option that lands in another's field (two
// penalties swapped, say) shows even where the two settings would sample alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"
#include "sampler-record.h"

namespace {

struct Setting {
    const char* option;
    const char* value;
    double (*field)(const ml_SamplerConfig&);
    double expected;
};

// Eight values no two of which are alike.
const Setting kSettings[] = {
    {"--temp", "0.625", [](const ml_SamplerConfig& c) -> double { return c.param0; }, 0.625},
    {"--top-p", "0.875", [](const ml_SamplerConfig& c) -> double { return c.param1; }, 0.875},
    {"--top-k", "17", [](const ml_SamplerConfig& c) -> double { return c.param2; }, 17},
    {"--min-p", "0.0625", [](const ml_SamplerConfig& c) -> double { return c.param3; }, 0.0625},
    {"--repeat-penalty", "1.375", [](const ml_SamplerConfig& c) -> double { return c.param4; }, 1.375},
    {"--presence-penalty", "0.25", [](const ml_SamplerConfig& c) -> double { return c.param5; }, 0.25},
    {"--frequency-penalty", "0.5", [](const ml_SamplerConfig& c) -> double { return c.param6; }, 0.5},
    {"--seed", "4099", [](const ml_SamplerConfig& c) -> double { return c.param7; }, 4099},
};

kavri_host::HostOptions parse(std::vector<const char*> args) {
    args.insert(args.begin(), {"kavri-host", "chat", "--model-dir", "models"});
    return kavri_host::parse_options(static_cast<int>(args.size()), args.data());
}

}  // namespace

TEST(HostSamplerRecord, EachOptionFillsItsOwnField) {
    std::vector<const char*> args;
    for (const Setting& s : kSettings) {
        args.push_back(s.option);
        args.push_back(s.value);
    }
    args.push_back("--grammar");
    args.push_back("answers.gbnf");
    const kavri_host::HostOptions options = parse(args);
    const ml_SamplerConfig record = kavri_host::sampler_record(options.chat.sampler);
    for (const Setting& s : kSettings) {
        SCOPED_TRACE(s.option);
        EXPECT_EQ(s.field(record), s.expected);
    }
    ASSERT_NE(record.grammar_path, nullptr);
    EXPECT_STREQ(record.grammar_path, "answers.gbnf");
    EXPECT_EQ(record.grammar_string, nullptr);
    EXPECT_FALSE(record.enable_json);

    // --json alone: the switch, and no grammar file.
    const kavri_host::HostOptions json = parse({"--json"});
    const ml_SamplerConfig json_record = kavri_host::sampler_record(json.chat.sampler);
    EXPECT_TRUE(json_record.enable_json);
    EXPECT_EQ(json_record.grammar_path, nullptr);
    EXPECT_EQ(json_record.grammar_string, nullptr);
}
