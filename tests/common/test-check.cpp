/*
 * Tests the CHECK macro and LogMessageFatal. A failed condition throws std::runtime_error whose
 * text is the file, the line, the condition as written and the streamed message. A passing
 * condition throws nothing and leaves the streamed operands unevaluated.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "kavri-common.h"

namespace {

int g_check_line = 0;

std::string check_message(int x, int* evaluated) {
    try {
        // Records the line of the CHECK below so the expected message can name it.
        g_check_line = __LINE__ + 1;
        // The comma expression bumps *evaluated, so the tests can see whether the message part
        // ran.
        CHECK(x == 1) << "bad x" << ((*evaluated)++, "");
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(Check, FailureTextIsFileLineLiteralAndMessage) {
    int evaluated = 0;
    const std::string text = check_message(2, &evaluated);
    EXPECT_EQ(text, std::string(__FILE__) + ":" + std::to_string(g_check_line) + " check failed (x == 1) bad x");
    EXPECT_EQ(evaluated, 1);
}

TEST(Check, PassingConditionNeitherThrowsNorEvaluatesMessage) {
    int evaluated = 0;
    EXPECT_EQ(check_message(1, &evaluated), "");
    EXPECT_EQ(evaluated, 0);
}

TEST(Check, WorksAsSingleStatementInIfElse) {
    bool threw = false;
    // The macro must not capture a following else.
    if (true)
        CHECK(true) << "never";
    else
        threw = true;
    EXPECT_FALSE(threw);
    EXPECT_THROW({ CHECK(false) << "x"; }, std::runtime_error);
}

TEST(LogMessageFatal, ThrowsWithPrefixAndStream) {
    try {
        LogMessageFatal("some/file.cpp", 42).stream() << "failed to initialize any backend";
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "some/file.cpp:42 failed to initialize any backend");
    }
}

}  // namespace
