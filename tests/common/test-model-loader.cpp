// The shared loader: a file is checked against its real size before anything is
// allocated, every slot against its file tensor, and a failed load changes nothing.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>

#include "gguf-writer.h"
#include "test-paths.h"
#include "weight-binding.h"

namespace {

using kavri_fixture::GgufWriter;
using kavri_fixture::TensorFaults;

// A tiny network: a matrix, its bias and a convolution kernel.
struct Net {
    // These stay null until a load succeeds. The fault tests check that a failed load leaves them
    // that way.
    ggml_tensor* w = nullptr;
    ggml_tensor* b = nullptr;
    ggml_tensor* k = nullptr;
    // Each slot names a file tensor, gives the pointer to fill, its expected shape and a kind. The
    // kind decides which types are allowed, as WeightPolicy.TypesByKind shows. The shapes match
    // what write_file writes by default.
    std::vector<kavri::WeightSlot> slots() {
        return {{"lin.weight", &w, {4, 3}, kavri::WeightKind::Matrix},
                {"lin.bias", &b, {3}, kavri::WeightKind::Vector},
                {"conv.weight", &k, {2, 2, 1, 3}, kavri::WeightKind::Kernel}};
    }
};

// Values from, from+1 and so on. Each tensor's start is offset so values read back show which file
// and which tensor they came from.
std::vector<float> iota(size_t n, float from) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) v[i] = from + static_cast<float>(i);
    return v;
}

// A default FileEdit writes an intact file that loads into Net.
struct FileEdit {
    TensorFaults faults;
    kavri_fixture::Shape weight_ne = {4, 3};
    ggml_type bias_type = GGML_TYPE_F32;
    ggml_type kernel_type = GGML_TYPE_F32;
    // The number of bytes cut from the end of the file after writing. 0 leaves the file whole.
    uint64_t truncate = 0;
    std::string huge;  // this tensor declares huge_rows rows in the header
    uint64_t huge_rows = 0;
};

const std::string& scratch() {
    // A function-local static, so the directory is created on first use and shared by every test
    // in the process.
    static const std::string dir = kavri_test::temp_dir("model-loader");
    return dir;
}

// The header edit runs before truncation, so a row change and a cut can be combined. The same name
// overwrites the earlier file.
std::string write_file(const std::string& name, const FileEdit& e, float from = 0.0f) {
    const std::string path = scratch() + "/" + name + ".gguf";
    GgufWriter w(e.faults);
    size_t n = 1;
    for (int64_t d : e.weight_ne) n *= static_cast<size_t>(d);
    w.add_tensor("lin.weight", e.weight_ne, iota(n, from));
    w.add_tensor("lin.bias", {3}, iota(3, from + 100), e.bias_type);
    w.add_tensor("conv.weight", {2, 2, 1, 3}, iota(12, from + 200), e.kernel_type);
    w.write(path);
    if (!e.huge.empty()) kavri_fixture::declare_tensor_rows(path, e.huge, e.huge_rows);
    // The resize is computed from the file size on disk, so the cut is relative to whatever the
    // writer produced.
    if (e.truncate > 0) std::filesystem::resize_file(path, std::filesystem::file_size(path) - e.truncate);
    return path;
}

std::vector<float> values_of(const ggml_tensor* t) {
    // The tensor is read back from the backend into host floats.
    std::vector<float> v(ggml_nelements(t));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

struct Loader : ::testing::Test {
    unique_ggml_backend_t backend{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};

    // Opens and binds; the first error, or empty.
    std::string load(const std::string& path, Net& net, kavri::WeightBuffers& out) {
        kavri::ModelFile file;
        std::string err = file.open(path);
        // Binding runs only when open succeeded, so the error returned is the first one.
        if (err.empty()) err = kavri::load_weights(file, net.slots(), backend.get(), out);
        return err;
    }
};

TEST_F(Loader, FaultTable) {
    ASSERT_TRUE(backend);
    struct Case {
        const char* name;
        std::function<void(FileEdit&)> edit;
        const char* message;  // empty: loads
    };
    // The numbers in the messages come from the layout: conv.weight occupies bytes 96 to 144 of
    // 160 data bytes. Cutting 20 bytes leaves 140, which ends inside the tensor. Cutting 70 bytes
    // leaves 90, which ends before it starts. The declared row count replaces the second
    // dimension: 4 × 1000 × 4 bytes = 16000 for lin.weight, and 2 × 2^40 × 3 × 4 bytes = 24 × 2^40
    // for conv.weight.
    const Case cases[] = {
        {"intact", [](FileEdit&) {}, ""},
        {"missing", [](FileEdit& e) { e.faults.omit = "lin.bias"; }, "tensor lin.bias is missing"},
        {"extra", [](FileEdit& e) { e.faults.extra = "lin.lora"; }, ""},
        {"wrong shape", [](FileEdit& e) { e.weight_ne = {4, 4}; },
         "tensor lin.weight has shape [4, 4], expected [4, 3]"},
        {"extra dimension", [](FileEdit& e) { e.weight_ne = {4, 3, 1, 2}; },
         "tensor lin.weight has shape [4, 3, 1, 2], expected [4, 3]"},
        {"i32 matrix", [](FileEdit& e) { e.faults.wrong_type = "lin.weight"; },
         "tensor lin.weight has type i32, expected f32, f16, bf16 or a quantized type"},
        {"f16 vector", [](FileEdit& e) { e.bias_type = GGML_TYPE_F16; }, "tensor lin.bias has type f16, expected f32"},
        {"f16 kernel", [](FileEdit& e) { e.kernel_type = GGML_TYPE_F16; }, ""},
        {"bf16 kernel", [](FileEdit& e) { e.kernel_type = GGML_TYPE_BF16; },
         "tensor conv.weight has type bf16, expected f32 or f16"},
        {"truncated data", [](FileEdit& e) { e.truncate = 20; },
         "tensor conv.weight (48 bytes at 96) lies beyond the 140 bytes of data in the file"},
        {"offset past the end", [](FileEdit& e) { e.truncate = 70; },
         "tensor conv.weight (48 bytes at 96) lies beyond the 90 bytes of data in the file"},
        {"rows past the data", [](FileEdit& e) { e.huge = "lin.weight"; e.huge_rows = 1000; },
         "tensor lin.weight (16000 bytes at 0) lies beyond the 160 bytes of data in the file"},
        {"terabytes declared", [](FileEdit& e) { e.huge = "conv.weight"; e.huge_rows = int64_t(1) << 40; },
         "tensor conv.weight (26388279066624 bytes at 96) lies beyond"},
        // ggml's own reader refuses a size past 64 bits; tensor_bytes guards the same below.
        {"size past 64 bits", [](FileEdit& e) { e.huge = "lin.weight"; e.huge_rows = uint64_t(1) << 60; },
         "not a readable GGUF file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileEdit e;
        c.edit(e);
        Net net;
        kavri::WeightBuffers out;
        const std::string err = load(write_file("fault", e), net, out);
        // An empty message means the load must succeed. The bias values and the weights-usage
        // buffer are then checked.
        if (*c.message == '\0') {
            ASSERT_EQ(err, "");
            EXPECT_EQ(values_of(net.b), iota(3, 100));
            EXPECT_EQ(ggml_backend_buffer_get_usage(out.buffer.get()), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        } else {
            // The message is matched as a substring, so the "terabytes declared" entry can stop
            // after "beyond".
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
            EXPECT_EQ(net.w, nullptr);
            EXPECT_EQ(net.b, nullptr);
            EXPECT_FALSE(out.buffer);
        }
    }
}

// A library's own check runs in place of the common one: a slot it refuses in an intact file
// fails the load with its message, word for word, and nothing is bound.
TEST_F(Loader, CallersCheckRefusesASlot) {
    kavri::ModelFile file;
    ASSERT_EQ(file.open(write_file("caller-check", {})), "");
    // This check replaces the common one for every slot. It refuses conv.weight and passes the
    // others to check_weight.
    const kavri::WeightCheck refuse_kernel = [](const kavri::WeightSlot& slot, const ggml_tensor* t) {
        return slot.name == "conv.weight" ? std::string("conv.weight: this device has no such convolution")
                                          : kavri::check_weight(slot, t);
    };
    Net net;
    kavri::WeightBuffers out;
    EXPECT_EQ(kavri::load_weights(file, net.slots(), backend.get(), out, refuse_kernel),
              "conv.weight: this device has no such convolution");
    // conv.weight is the last slot, yet the earlier two stay null as well. No slot is bound until
    // every slot passes.
    EXPECT_EQ(net.w, nullptr);
    EXPECT_EQ(net.b, nullptr);
    EXPECT_EQ(net.k, nullptr);
    EXPECT_FALSE(out.buffer);
}

TEST_F(Loader, ExtraTensorsAreListed) {
    FileEdit e;
    e.faults.extra = "lin.lora";
    kavri::ModelFile file;
    ASSERT_EQ(file.open(write_file("extra", e)), "");
    Net net;
    // Only file tensors with no matching slot are listed.
    EXPECT_EQ(kavri::unknown_tensors(file, net.slots()), std::vector<std::string>{"lin.lora"});
}

// A failed reload leaves the earlier weights bound and readable; a good one replaces them.
TEST_F(Loader, ReloadKeepsOrReplaces) {
    Net net;
    kavri::WeightBuffers out;
    ASSERT_EQ(load(write_file("first", {}, 0.0f), net, out), "");
    ggml_tensor* first = net.w;
    FileEdit bad;
    bad.truncate = 20;
    // The values start at 50, so a partly applied reload would show up in net.w.
    EXPECT_NE(load(write_file("bad", bad, 50.0f), net, out), "");
    FileEdit misshaped;
    misshaped.weight_ne = {3, 4};
    EXPECT_NE(load(write_file("misshaped", misshaped, 50.0f), net, out), "");
    // A file that shrinks after its sizes were checked fails while streaming.
    kavri::ModelFile shrinking;
    const std::string path = write_file("shrinking", {}, 50.0f);
    ASSERT_EQ(shrinking.open(path), "");
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 20);
    EXPECT_EQ(kavri::load_weights(shrinking, net.slots(), backend.get(), out),
              "the file ends inside tensor conv.weight");
    EXPECT_EQ(net.w, first);
    // The original pointer and values survive all three failures.
    EXPECT_EQ(values_of(net.w), iota(12, 0.0f));

    ASSERT_EQ(load(write_file("second", {}, 50.0f), net, out), "");
    // The second good file's values start at 50, so the kernel starts at 250.
    EXPECT_EQ(values_of(net.w), iota(12, 50.0f));
    EXPECT_EQ(values_of(net.k), iota(12, 250.0f));
}

TEST(ModelFile, UnreadableFilesAndFailedOpenKeepState) {
    const std::string& dir = scratch();
    const std::string good = write_file("good", {});
    const std::string text = dir + "/not.gguf";
    std::ofstream(text) << "not a model";
    kavri::ModelFile file;
    EXPECT_NE(file.open(dir + "/absent.gguf"), "");
    // A failed open of a file that was never opened leaves it closed.
    EXPECT_EQ(file.open(text), "not a readable GGUF file");
    EXPECT_FALSE(file.is_open());
    ASSERT_EQ(file.open(good), "");
    FileEdit bad;
    bad.truncate = 20;
    // A failed open of a truncated file keeps the earlier file's path, tensors and readable data.
    EXPECT_NE(file.open(write_file("bad-open", bad)), "");
    EXPECT_EQ(file.path(), good);
    EXPECT_EQ(file.n_tensors(), 3);
    std::vector<float> host(12);
    ASSERT_EQ(file.read(file.find("conv.weight"), host.data()), "");
    EXPECT_EQ(host, iota(12, 200));
}

// Byte sizes are computed without wrapping.
TEST(ModelFile, TensorBytes) {
    struct Case {
        ggml_type type;
        std::array<int64_t, 4> ne;
        bool ok;
        uint64_t bytes;
    };
    // Q8_0 packs 32 values into 34 bytes, so 64 × 2 values take 2 blocks per row × 2 rows × 34
    // bytes. A row of 33 does not fill whole blocks. 2^40 × 2^22 × 4 bytes is 2^64, which must be
    // refused rather than wrap. F16 uses 120 values × 2 bytes = 240.
    const Case cases[] = {
        {GGML_TYPE_F32, {4, 3, 1, 1}, true, 48},
        {GGML_TYPE_Q8_0, {64, 2, 1, 1}, true, 2 * 2 * 34},
        {GGML_TYPE_Q8_0, {33, 1, 1, 1}, false, 0},  // not whole blocks
        {GGML_TYPE_F32, {int64_t(1) << 40, int64_t(1) << 22, 1, 1}, false, 0},
        {GGML_TYPE_F16, {2, 3, 4, 5}, true, 240},
    };
    for (const Case& c : cases) {
        uint64_t bytes = 0;
        EXPECT_EQ(kavri::tensor_bytes(c.type, c.ne.data(), bytes), c.ok) << ggml_type_name(c.type);
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes);
        }
    }
}

TEST(WeightPolicy, TypesByKind) {
    using K = kavri::WeightKind;
    struct Case {
        ggml_type type;
        bool vector, matrix, kernel;
    };
    // Vector accepts only f32. Kernel accepts f32 or f16. Matrix also accepts bf16 and quantized
    // types. No kind accepts i32.
    const Case cases[] = {
        {GGML_TYPE_F32, true, true, true},     {GGML_TYPE_F16, false, true, true},
        {GGML_TYPE_BF16, false, true, false},  {GGML_TYPE_Q4_0, false, true, false},
        {GGML_TYPE_I32, false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kavri::weight_type_allowed(c.type, K::Vector), c.vector) << ggml_type_name(c.type);
        EXPECT_EQ(kavri::weight_type_allowed(c.type, K::Matrix), c.matrix) << ggml_type_name(c.type);
        EXPECT_EQ(kavri::weight_type_allowed(c.type, K::Kernel), c.kernel) << ggml_type_name(c.type);
    }
    // An empty prefix adds no dot. A number is joined as a further component.
    EXPECT_EQ(kavri::join_name("", "a"), "a");
    EXPECT_EQ(kavri::join_name("a.b", 3), "a.b.3");
}

}  // namespace
