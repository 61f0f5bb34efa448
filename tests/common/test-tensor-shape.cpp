// tensor_has_shape: every extent counts, the listed ones and those beyond them.
#include <gtest/gtest.h>

#include <vector>

#include "kavri-common.h"
#include "tensor-shape.h"

namespace {

TEST(TensorShape, EveryExtentMustMatch) {
    unique_ggml_context_t ctx = make_unique_ggml_context(1 << 16, nullptr, true);
    ggml_tensor* t43 = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 4, 3);
    ggml_tensor* t432 = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 4, 3, 2);
    EXPECT_TRUE(tensor_has_shape(t43, {4, 3}));
    EXPECT_TRUE(tensor_has_shape(t43, {4, 3, 1}));  // missing trailing extents count as 1
    EXPECT_TRUE(tensor_has_shape(t432, {4, 3, 2}));
    EXPECT_FALSE(tensor_has_shape(t43, {4, 4}));
    EXPECT_FALSE(tensor_has_shape(t432, {4, 3}));  // an extra trailing dimension
    EXPECT_EQ(shape_text(t432->ne, ggml_n_dims(t432)), "[4, 3, 2]");
}

}  // namespace
