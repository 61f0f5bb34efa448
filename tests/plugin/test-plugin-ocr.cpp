// The OCR adapter as a host reaches it through slot 8: the refusals of create and infer with
// their messages and codes, the dispatch by model name, and the text lines in host records.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "ocr-pipeline.h"
#include "ocr-host.h"
#include "ocr-rigged.h"
#include "plugin-host.h"
#include "test-images.h"
#include "test-paths.h"

using namespace plugin_host;
using namespace ocr_host;

namespace {

LogLine error(const std::string& text) { return {ML_LOG_LEVEL_ERROR, text}; }

std::string unsupported(const std::string& name) {
    return "Unsupported CV model for KavriML: " + name + ". Supported models: pellanocr";
}

// Paths for the refusals, made once per test process.
struct BadPaths {
    std::string missing, junk, folder, too_long, undecodable, cut, bomb;
};

const BadPaths& bad_paths() {
    static const BadPaths paths = [] {
        const std::string dir = kavri_test::temp_dir("ocr-bad");
        BadPaths p{dir + "/absent", dir + "/junk.gguf", dir + "/folder", dir + "/" + std::string(300, 'x'),
                   dir + "/junk.png", dir + "/cut.jpg", dir + "/bomb.png"};
        std::ofstream(p.junk) << "not a model file\n";
        std::ofstream(p.undecodable) << "not an image\n";
        std::filesystem::create_directories(p.folder);
        kavri_test::write_cut_jpeg(p.cut, 96, 64);
        kavri_test::write_png_declaring(p.bomb, 16384, 16384);
        return p;
    }();
    return paths;
}

// A create call on a new adapter with the shared record changed by `edit`.
std::function<int32_t()> create_with(std::function<void(ml_CVCreateInput&)> edit) {
    return [edit] {
        CvPtr cv = make_cv();
        ml_CVCreateInput in = create_input(shared_files());
        edit(in);
        return cv->create(&in);
    };
}

std::function<int32_t()> create_named(const char* name) {
    return create_with([name](ml_CVCreateInput& in) { in.model_name = name; });
}

// An infer call on an image path and an output record of the host's.
int32_t infer_on(kavri::ICv& cv, const char* image) {
    const ml_CVInferInput in{image};
    ml_CVInferOutput out{};
    const int32_t status = cv.infer(&in, &out);
    EXPECT_EQ(out.results, nullptr) << "a refused call handed out results";
    return status;
}

// Writes a test page of width x height and reads it, the OCR library's own messages on standard
// error kept out of the test's output.
Reading read_test_page(kavri::ICv& cv, const std::string& path, int width, int height) {
    ocr_test::write_test_image(path, width, height);
    testing::internal::CaptureStderr();
    Reading reading = infer(cv, path.c_str());
    testing::internal::GetCapturedStderr();
    return reading;
}

}  // namespace

TEST(OcrCreate, Refusals) {
    const BadPaths& bad = bad_paths();
    const char* missing = bad.missing.c_str();
    const std::string not_found = " not found: " + bad.missing;
    const Refusal refusals[] = {
        {"null record", [] { return make_cv()->create(nullptr); }, ML_ERROR_INVALID_INPUT,
         {error("Invalid input parameters")}},
        {"null model name", create_named(nullptr), ML_ERROR_INVALID_INPUT, {error("Invalid input parameters")}},
        {"other letter case", create_named("PellanOCR"), ML_ERROR_UNSUPPORTED_MODEL, {error(unsupported("PellanOCR"))}},
        {"trailing blank", create_named("pellanocr "), ML_ERROR_UNSUPPORTED_MODEL, {error(unsupported("pellanocr "))}},
        {"empty model name", create_named(""), ML_ERROR_UNSUPPORTED_MODEL, {error(unsupported(""))}},
        {"null detection path", create_with([](ml_CVCreateInput& in) { in.detection_model_path = nullptr; }),
         ML_ERROR_INVALID_INPUT, {error("Detection model path is required")}},
        {"empty detection path", create_with([](ml_CVCreateInput& in) { in.detection_model_path = ""; }),
         ML_ERROR_INVALID_INPUT, {error("Detection model path is required")}},
        {"null recognition path", create_with([](ml_CVCreateInput& in) { in.recognition_model_path = nullptr; }),
         ML_ERROR_INVALID_INPUT, {error("Recognition model path is required")}},
        {"empty dictionary path", create_with([](ml_CVCreateInput& in) { in.character_dict_path = ""; }),
         ML_ERROR_INVALID_INPUT, {error("Character dictionary path is required")}},
        {"missing detection file", create_with([=](ml_CVCreateInput& in) { in.detection_model_path = missing; }),
         ML_ERROR_FILE_NOT_FOUND, {error("Detection model" + not_found)}},
        {"missing recognition file", create_with([=](ml_CVCreateInput& in) { in.recognition_model_path = missing; }),
         ML_ERROR_FILE_NOT_FOUND, {error("Recognition model" + not_found)}},
        {"missing dictionary", create_with([=](ml_CVCreateInput& in) { in.character_dict_path = missing; }),
         ML_ERROR_FILE_NOT_FOUND, {error("Character dictionary" + not_found)}},
        // The paths are checked one after the other, detection first.
        {"missing detection file before empty recognition path",
         create_with([=](ml_CVCreateInput& in) {
             in.detection_model_path = missing;
             in.recognition_model_path = "";
         }),
         ML_ERROR_FILE_NOT_FOUND, {error("Detection model" + not_found)}},
        {"missing recognition file before null dictionary path",
         create_with([=](ml_CVCreateInput& in) {
             in.recognition_model_path = missing;
             in.character_dict_path = nullptr;
         }),
         ML_ERROR_FILE_NOT_FOUND, {error("Recognition model" + not_found)}},
        {"detector the OCR library cannot load",
         create_with([&](ml_CVCreateInput& in) { in.detection_model_path = bad.junk.c_str(); }),
         ML_ERROR_MODEL_LOAD_FAILED, {error("OCR pipeline failed to initialize")}},
        // A folder passes the existence check but is not a file to read.
        {"folder as dictionary",
         create_with([&](ml_CVCreateInput& in) { in.character_dict_path = bad.folder.c_str(); }),
         ML_ERROR_INVALID_INPUT, {error("Cannot read character dictionary " + bad.folder + ": not a regular file")}},
        {"file-system error",
         create_with([&](ml_CVCreateInput& in) { in.detection_model_path = bad.too_long.c_str(); }),
         ML_ERROR_MODEL_LOAD_FAILED, {error("Exception during pipeline creation: filesystem error: *")}},
    };
    for (const Refusal& refusal : refusals) {
        expect_refusal(refusal);
    }
}

TEST(OcrInfer, Refusals) {
    const BadPaths& bad = bad_paths();
    const std::string image = shared_files().image;
    CvPtr created = created_cv();
    CvPtr never_created = make_cv();
    CvPtr unsupported_only = make_cv();
    CvPtr no_pipeline = make_cv();
    {
        NoLog quiet;
        ml_CVCreateInput in = create_input(shared_files());
        in.model_name = "pellan";
        ASSERT_EQ(unsupported_only->create(&in), ML_ERROR_UNSUPPORTED_MODEL);
        in.model_name = "pellanocr";
        in.detection_model_path = bad.missing.c_str();
        ASSERT_EQ(no_pipeline->create(&in), ML_ERROR_FILE_NOT_FOUND);
    }
    const ml_CVInferInput in{image.c_str()};
    ml_CVInferOutput out{};
    auto on = [](kavri::ICv& cv, const std::string& path) {
        return [&cv, path] { return infer_on(cv, path.c_str()); };
    };
    const Refusal refusals[] = {
        {"never created", on(*never_created, image), ML_ERROR_NOT_INITIALIZED, {error("Model not initialized")}},
        {"created with an unsupported name", on(*unsupported_only, image), ML_ERROR_NOT_INITIALIZED,
         {error("Model not initialized")}},
        {"never created, no output", [&] { return never_created->infer(&in, nullptr); }, ML_ERROR_NOT_INITIALIZED,
         {error("Model not initialized")}},
        {"no output", [&] { return created->infer(&in, nullptr); }, ML_ERROR_INVALID_INPUT,
         {error("Invalid output parameter")}},
        // The dispatcher refuses a missing output before the implementation sees the input.
        {"no output and no input", [&] { return created->infer(nullptr, nullptr); }, ML_ERROR_INVALID_INPUT,
         {error("Invalid output parameter")}},
        {"no input", [&] { return created->infer(nullptr, &out); }, ML_ERROR_INVALID_INPUT,
         {error("Invalid input parameters for inference")}},
        {"null image path", [&] { return infer_on(*created, nullptr); }, ML_ERROR_INVALID_INPUT,
         {error("Invalid input parameters for inference")}},
        {"no pipeline, no input", [&] { return no_pipeline->infer(nullptr, &out); }, ML_ERROR_INVALID_INPUT,
         {error("Invalid input parameters for inference")}},
        {"no pipeline", on(*no_pipeline, image), ML_ERROR_NOT_INITIALIZED, {error("Pipeline not initialized")}},
        {"no pipeline, missing image", on(*no_pipeline, bad.missing), ML_ERROR_NOT_INITIALIZED,
         {error("Pipeline not initialized")}},
        {"missing image", on(*created, bad.missing), ML_ERROR_FILE_NOT_FOUND,
         {error("Image not found: " + bad.missing)}},
        {"undecodable image", on(*created, bad.undecodable), ML_ERROR_OCR_FAILED,
         {error("Exception during OCR inference: Cannot decode image " + bad.undecodable + ": *")}},
        // Refused from the header and structure, the way the vision-language path refuses them.
        {"cut image", on(*created, bad.cut), ML_ERROR_OCR_FAILED,
         {error("Exception during OCR inference: Image file " + bad.cut + " is truncated")}},
        {"decompression bomb", on(*created, bad.bomb), ML_ERROR_OCR_FAILED,
         {error("Exception during OCR inference: Image " + bad.bomb + " is 16384x16384, more than 40000000 pixels")}},
        {"file-system error", on(*created, bad.too_long), ML_ERROR_OCR_FAILED,
         {error("Exception during OCR inference: filesystem error: *")}},
    };
    for (const Refusal& refusal : refusals) {
        expect_refusal(refusal);
    }
}

// The host gets the pipeline's own lines: each text a copy it frees, each score as the
// confidence, the fields the record table marks zero zero; every call a new array.
TEST(OcrInfer, LinesAreThePipelinesOwn) {
    const OcrFiles& files = shared_files();
    std::vector<pellan_ocr::OCRResult> expected;
    {
        testing::internal::CaptureStderr();  // the OCR library's own messages
        const auto pipeline =
            pellan_ocr::create_ocr_pipeline({files.text_detector, files.recognizer, files.dictionary});
        ASSERT_TRUE(pipeline->is_initialized()) << testing::internal::GetCapturedStderr();
        expected = pipeline->run_with_details(files.image);
        testing::internal::GetCapturedStderr();
    }
    ASSERT_EQ(expected.size(), 1u);
    ASSERT_EQ(expected[0].text, kForcedText);

    CvPtr cv = created_cv();
    LogCapture log;
    for (int call = 0; call < 2; call++) {
        SCOPED_TRACE(call);
        const Reading reading = infer(*cv, files.image.c_str());
        EXPECT_EQ(reading.status, ML_SUCCESS);
        ASSERT_EQ(reading.result_count, static_cast<int32_t>(expected.size()));
        ASSERT_EQ(reading.lines.size(), expected.size());
        for (size_t i = 0; i < expected.size(); i++) {
            EXPECT_EQ(reading.lines[i].text, expected[i].text) << i;
            EXPECT_EQ(reading.lines[i].confidence, expected[i].score) << i;
            EXPECT_TRUE(reading.lines[i].reserved_zero) << i;
        }
    }
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// No region, or a pipeline that failed to initialise and stays in the adapter: no lines,
// status 0, and the host's output record says so.
TEST(OcrInfer, NothingToRead) {
    const OcrFiles& files = shared_files();
    struct Case {
        const char* name;
        std::string detector;
        int32_t create_status;
    };
    const Case cases[] = {
        {"image without text", files.blank_detector, ML_SUCCESS},
        {"uninitialised pipeline", bad_paths().junk, ML_ERROR_MODEL_LOAD_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CvPtr cv = make_cv();
        const ml_CVCreateInput in = create_input(files, &c.detector);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cv->create(&in), c.create_status);
        const Reading reading = infer(*cv, files.image.c_str());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(reading.status, ML_SUCCESS);
        EXPECT_EQ(reading.result_count, 0);
        EXPECT_TRUE(reading.results_null);
    }
}

// A refused name leaves the implementation in place; a supported one replaces it, even
// when the new one then fails, and a later good create brings the text back.
TEST(OcrCreate, DispatchKeepsOrReplacesTheImplementation) {
    const OcrFiles& files = shared_files();
    CvPtr cv = created_cv();
    ml_CVCreateInput in = create_input(files);
    NoLog quiet;
    auto reads_text = [&] {
        const Reading reading = infer(*cv, files.image.c_str());
        return reading.status == ML_SUCCESS && reading.lines.size() == 1 && reading.lines[0].text == kForcedText;
    };

    in.model_name = "ocr";
    EXPECT_EQ(cv->create(&in), ML_ERROR_UNSUPPORTED_MODEL);
    EXPECT_TRUE(reads_text());

    in.model_name = "pellanocr";
    in.detection_model_path = bad_paths().missing.c_str();
    EXPECT_EQ(cv->create(&in), ML_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(infer_on(*cv, files.image.c_str()), ML_ERROR_NOT_INITIALIZED);

    in.detection_model_path = files.text_detector.c_str();
    EXPECT_EQ(cv->create(&in), ML_SUCCESS);
    EXPECT_TRUE(reads_text());
}

// Every size the pre-processing accepts runs to a result: narrow and flat images whose maps
// shrink to one pixel wide or high in the detector, single pixels, and extreme aspect ratios.
// The detector finds one region over the whole image, so a result is the forced text or, for
// regions too thin to crop, nothing.
TEST(OcrInfer, EveryImageSizeRunsToAResult) {
    struct Size {
        int width, height;
    };
    const Size sizes[] = {{32, 64}, {20, 300},  {33, 100},   {100, 3000}, {32, 960}, {4, 20000}, {1, 1},
                          {20000, 4}, {32, 32}, {64, 960}, {960, 32},  {1, 2000}, {2000, 1}, {31, 33}};
    const std::string dir = kavri_test::temp_dir("ocr-sizes");
    CvPtr cv = created_cv();
    for (const Size& size : sizes) {
        const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
        SCOPED_TRACE(name);
        LogCapture log;
        const Reading reading = read_test_page(*cv, dir + "/" + name + ".ppm", size.width, size.height);
        EXPECT_EQ(reading.status, ML_SUCCESS) << log.dump();
        EXPECT_EQ(reading.result_count, static_cast<int32_t>(reading.lines.size()));
        EXPECT_LE(reading.lines.size(), 1u);
        for (const Line& line : reading.lines) {
            EXPECT_EQ(line.text, kForcedText);
        }
    }
}

// A library named like one of ggml's CPU backends in the host's working directory: creating
// an OCR adapter loads ggml's backends from the plug-in's folder only, so it is never opened.
TEST(OcrCreate, LoadsNoLibraryFromTheWorkingDirectory) {
    const std::string dir = kavri_test::temp_dir("ocr-planted");
    const std::string planted = dir + "/libggml-cpu-planted.so";
    std::filesystem::copy_file(KAVRI_PLANTED_BACKEND, planted, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(std::getenv("KAVRI_PLANTED_BACKEND_LOADED"), nullptr);

    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    int32_t status = -1;
    {
        testing::internal::CaptureStderr();
        CvPtr cv = make_cv();
        const ml_CVCreateInput in = create_input(shared_files());
        status = cv->create(&in);
        testing::internal::GetCapturedStderr();
    }
    std::filesystem::current_path(previous);
    EXPECT_EQ(status, ML_SUCCESS);
    EXPECT_EQ(std::getenv("KAVRI_PLANTED_BACKEND_LOADED"), nullptr) << "the planted library was loaded";

    // The mark works: opening the library sets it.
    void* handle = dlopen(planted.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    EXPECT_NE(std::getenv("KAVRI_PLANTED_BACKEND_LOADED"), nullptr);
    dlclose(handle);
}

// Long pages: a scrolling screenshot taller than OpenCV's warp takes (32766 pixels a side),
// whose region over the whole page is cut at a smaller scale; and a thin rule down a long
// screenshot, one region 17216 pixels long and 6 across, whose line is squeezed to the
// recognizer's widest input, so the page is read in seconds rather than taking gigabytes and
// minutes. Each page is read.
TEST(OcrInfer, LongPagesAreRead) {
    const struct {
        const char* name;
        int width, height;
    } pages[] = {{"scroll.ppm", 200, 33000}, {"rule.ppm", 7, 17216}};
    const std::string dir = kavri_test::temp_dir("ocr-long");
    CvPtr cv = created_cv();
    for (const auto& page : pages) {
        SCOPED_TRACE(page.name);
        LogCapture log;
        const Reading reading = read_test_page(*cv, dir + "/" + page.name, page.width, page.height);
        EXPECT_EQ(reading.status, ML_SUCCESS) << log.dump();
        ASSERT_EQ(reading.result_count, 1);
        ASSERT_EQ(reading.lines.size(), 1u);
        EXPECT_EQ(reading.lines[0].text, kForcedText);
        EXPECT_TRUE(log.lines().empty()) << log.dump();
    }
}

namespace {

// The process's address space, in bytes (/proc/self/statm counts pages).
uint64_t address_space_bytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// clang tells of AddressSanitizer by a feature, gcc by a macro.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVRI_HAS_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef KAVRI_HAS_ADDRESS_SANITIZER
#define KAVRI_HAS_ADDRESS_SANITIZER 0
#endif

// The address space limited to what it holds now and `headroom` more while this lives.
class AddressSpaceCap {
   public:
    explicit AddressSpaceCap(uint64_t headroom) {
        getrlimit(RLIMIT_AS, &previous_);
        rlimit capped = previous_;
        capped.rlim_cur = address_space_bytes() + headroom;
        set_ = setrlimit(RLIMIT_AS, &capped) == 0;
    }
    ~AddressSpaceCap() { setrlimit(RLIMIT_AS, &previous_); }
    AddressSpaceCap(const AddressSpaceCap&) = delete;
    AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;
    bool set() const { return set_; }

   private:
    rlimit previous_{};
    bool set_ = false;
};

}  // namespace

// When the recognizer cannot run (here its compute buffer, some 200 MB for a line of the
// widest input, is refused under an address-space cap), the call fails and says why: the
// line was not read, and must not come back as a line read empty with a score. Once memory
// is there again, the same adapter reads the page.
TEST(OcrInfer, FailedRecognitionFailsTheCall) {
#if defined(__SANITIZE_ADDRESS__) || KAVRI_HAS_ADDRESS_SANITIZER
    GTEST_SKIP() << "AddressSanitizer reserves its own address space, which an address-space cap cannot leave alone";
#endif
    const std::string dir = kavri_test::temp_dir("ocr-rec-fails");
    const std::string small = dir + "/small.ppm", rule = dir + "/rule.ppm";
    ocr_test::write_test_image(small, 7, 1000);
    ocr_test::write_test_image(rule, 7, 17216);
    CvPtr cv = created_cv();
    testing::internal::CaptureStderr();  // ggml's and the OCR library's own messages
    // Threads, their arenas and the detector's buffer (the same input size) come into being
    // before the cap. Under it the rule page's crop and batch take some 30 MB, the recognizer's
    // buffer some 210 MB: the cap lies between, with room on both sides.
    ASSERT_EQ(infer(*cv, small.c_str()).status, ML_SUCCESS);
    Reading refused;
    LogCapture log;
    {
        AddressSpaceCap cap(96ull << 20);
        ASSERT_TRUE(cap.set());
        refused = infer(*cv, rule.c_str());
    }
    const Reading read = infer(*cv, rule.c_str());
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(refused.status, ML_ERROR_OCR_FAILED);
    EXPECT_TRUE(refused.lines.empty());
    ASSERT_EQ(log.lines().size(), 1u) << log.dump();
    EXPECT_EQ(log.lines()[0].level, ML_LOG_LEVEL_ERROR);
    EXPECT_EQ(log.lines()[0].text,
              "Exception during OCR inference: Text recognition failed for a batch of 1 lines, input {1, 3, 48, 19200}: "
              "Failed to allocate the compute buffer");

    EXPECT_EQ(read.status, ML_SUCCESS);
    ASSERT_EQ(read.lines.size(), 1u);
    EXPECT_EQ(read.lines[0].text, kForcedText);
}

