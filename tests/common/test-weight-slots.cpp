// The weight slots each layer declares: names under its prefix, the shape its forward
// needs, the element-type kind, and the member each slot fills.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "graph-runner.h"
#include "kavriml.h"

namespace {

using kavri::WeightKind;
using kavri_test::TestContext;
using Conv2D = kavriml::Conv2D<TestContext>;
using LayerNorm = kavriml::LayerNorm<TestContext>;
using Linear = kavriml::Linear<TestContext>;
using Pair = std::tuple<int, int>;

// One expected slot: the full dotted name, the extents in ggml order and the element-type kind.
struct Want {
    std::string name;
    std::vector<int64_t> ne;
    WeightKind kind;
};

// A composite in the way the libraries build theirs: children under their own names, a list
// of layers under its name and each index.
struct Block {
    // A bias adds a second slot, so proj declares weight {6,4} and bias {4}.
    Linear proj{nullptr, 6, 4, true};
    LayerNorm norm{nullptr, 4, 1e-6f};
    std::vector<Conv2D> convs;

    Block() {
        // The first conv's weight, {3,3,1,4}, has 1 in the third extent where its eight-argument
        // declaration gives 4, matching the depthwise case below. The second conv is a 1x1 conv
        // from 4 to 2 channels with a bias.
        convs.emplace_back(nullptr, 4, 4, 3, 1, 1, 1, 4, false);
        convs.emplace_back(nullptr, 4, 2, 1, 1, 0, 1, 1, true);
    }
    void add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
        // Slots are appended in the order the name and member pairs are given. A vector member
        // expands into one child per index: convs.0, convs.1.
        kavri::add_children(slots, prefix, "attn.proj", proj, "norm", norm, "convs", convs);
    }
};

struct SlotCase {
    const char* name;
    std::function<kavri::WeightSlots()> emit;
    std::vector<Want> want;
};

// Makes gtest print a failing case's name instead of the raw bytes of the struct.
void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

template <typename Layer>
std::function<kavri::WeightSlots()> emit(Layer layer, std::string prefix) {
    // The layer is captured by value and the lambda is mutable, so add_slots runs on the lambda's
    // own copy. Slot pointers therefore refer to that copy, which is why only names, shapes and
    // kinds are checked here.
    return [layer, prefix]() mutable {
        kavri::WeightSlots slots;
        layer.add_slots(slots, prefix);
        return slots;
    };
}

std::vector<SlotCase> slot_cases() {
    // In these cases, biases and norm parameters are Vector, linear weights are Matrix and conv
    // weights are Kernel.
    const auto V = WeightKind::Vector, M = WeightKind::Matrix, K = WeightKind::Kernel;
    // An empty prefix gives bare names such as weight, with no leading dot. A default-constructed
    // Conv2D declares no slots at all.
    return {
        {"linear_with_bias", emit(Linear(nullptr, 3, 5, true), "fc"), {{"fc.weight", {3, 5}, M}, {"fc.bias", {5}, V}}},
        {"linear_without_bias", emit(Linear(nullptr, 3, 5, false), "fc"), {{"fc.weight", {3, 5}, M}}},
        {"linear_at_the_root", emit(Linear(nullptr, 2, 1, false), ""), {{"weight", {2, 1}, M}}},
        {"layer_norm", emit(LayerNorm(nullptr, 7, 1e-5f), "ln"), {{"ln.weight", {7}, V}, {"ln.bias", {7}, V}}},
        {"conv_plain", emit(Conv2D(nullptr, 4, 6, Pair{3, 1}, 1, Pair{1, 0}, 1, 1, false), "c"),
         {{"c.weight", {3, 1, 4, 6}, K}}},
        {"conv_depthwise_with_bias", emit(Conv2D(nullptr, 8, 8, 5, 2, 2, 1, 8, true), "dw"),
         {{"dw.weight", {5, 5, 1, 8}, K}, {"dw.bias", {8}, V}}},
        {"conv_tall_kernel", emit(Conv2D(nullptr, 2, 3, Pair{1, 3}, 1, 0, 1, 1, true), "t"),
         {{"t.weight", {1, 3, 2, 3}, K}, {"t.bias", {3}, V}}},
        {"conv_absent", emit(Conv2D(), "none"), {}},
        {"list_at_the_root",
         [] {
             std::vector<Linear> layers = {Linear(nullptr, 2, 3, false), Linear(nullptr, 3, 2, false)};
             kavri::WeightSlots slots;
             kavri::add_children(slots, "", "layers", layers);
             return slots;
         },
         {{"layers.0.weight", {2, 3}, M}, {"layers.1.weight", {3, 2}, M}}},
        {"composite",
         emit(Block(), "blocks.2"),
         {{"blocks.2.attn.proj.weight", {6, 4}, M},
          {"blocks.2.attn.proj.bias", {4}, V},
          {"blocks.2.norm.weight", {4}, V},
          {"blocks.2.norm.bias", {4}, V},
          {"blocks.2.convs.0.weight", {3, 3, 1, 4}, K},
          {"blocks.2.convs.1.weight", {1, 1, 4, 2}, K},
          {"blocks.2.convs.1.bias", {2}, V}}},
    };
}

class WeightSlotsTest : public ::testing::TestWithParam<SlotCase> {};

TEST_P(WeightSlotsTest, NamesShapesAndKinds) {
    const kavri::WeightSlots slots = GetParam().emit();
    const std::vector<Want>& want = GetParam().want;
    // The sizes are asserted first so that indexing into slots below cannot go past its end.
    ASSERT_EQ(slots.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(slots[i].name, want[i].name);
        EXPECT_EQ(slots[i].ne, want[i].ne) << want[i].name;
        // The kinds are compared as ints so a failure prints readable numbers.
        EXPECT_EQ(static_cast<int>(slots[i].kind), static_cast<int>(want[i].kind)) << want[i].name;
    }
}

// Each case name becomes the test's suffix, so names must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Layers, WeightSlotsTest, ::testing::ValuesIn(slot_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Uses a local Block rather than emit's copy so the slot pointers can be compared with addresses
// of b's own members, in declaration order.
TEST(WeightSlots, EachSlotFillsItsLayersMember) {
    Block b;
    kavri::WeightSlots slots;
    b.add_slots(slots, "b");
    ASSERT_EQ(slots.size(), 7u);
    const std::vector<ggml_tensor**> members = {&b.proj.weight, &b.proj.bias, &b.norm.weight, &b.norm.bias,
                                                &b.convs[0].weight, &b.convs[1].weight, &b.convs[1].bias};
    for (size_t i = 0; i < members.size(); i++) {
        EXPECT_EQ(slots[i].slot, members[i]) << slots[i].name;
    }
}

}  // namespace
