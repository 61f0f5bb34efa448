// An image file through the exported interface alone, with weights that force the result.
#include <fstream>

#include "ocr-pipeline.h"
#include "ocr-rigged.h"
#include "ocr-test-support.h"

namespace {

// Paths of the files that every test in this file shares: the folder, the input image, the
// dictionary and the recognizer model.
struct Files {
    std::string dir, image, dict, rec;
};

const Files& files() {
    // Built once per process, so all tests read the same image, dictionary and forced recognizer.
    static const Files f = [] {
        Files f;
        f.dir = ocr_test::scratch("ocr-e2e");
        f.image = f.dir + "/page.ppm";
        ocr_test::write_test_image(f.image, 200, 64);
        f.dict = f.dir + "/dict.txt";
        // Three dictionary lines; together with the blank and the space named in the comment they
        // make five classes, the count passed to recognizer_forcing below.
        std::ofstream(f.dict) << "H\ni\n\xe4\xb8\xad\n";  // classes: blank, H, i, 中, space
        f.rec = f.dir + "/rec.gguf";
        // The tests expect the text "Hi中", which is classes 1, 2 and 3 in the class order noted
        // above, with 5 classes in all.
        kavri_fixture::write_ocr_recognizer(f.rec, ocr_test::recognizer_forcing(5, 1, 2, 3));
        return f;
    }();
    return f;
}

// Each caller passes its own folder name, so detectors written with different biases never
// overwrite each other's file.
std::unique_ptr<pellan_ocr::OCRPipeline> pipeline_with_detector_bias(float bias, const std::string& name) {
    const std::string det = ocr_test::scratch(name) + "/det.gguf";
    kavri_fixture::write_ocr_detector(det, ocr_test::detector_forcing(bias));
    return pellan_ocr::create_ocr_pipeline({det, files().rec, files().dict});
}

TEST(OcrEndToEnd, WholeImageRegionReadsTheForcedText) {
    // A large positive detector bias, for which the test expects exactly one line covering the
    // image.
    auto p = pipeline_with_detector_bias(30.0f, "ocr-e2e-full");
    ASSERT_TRUE(p->is_initialized());
    std::vector<pellan_ocr::OCRResult> lines = p->run_with_details(files().image);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Hi\xe4\xb8\xad");
    // The forced recognizer is expected to give a score of exactly 1, not merely close to it.
    EXPECT_EQ(lines[0].score, 1.0f);
    // run() returns the same lines as run_with_details() but only their texts.
    EXPECT_EQ(p->run(files().image), (std::vector<std::string>{"Hi\xe4\xb8\xad"}));
}

TEST(OcrEndToEnd, NoTextGivesNoLines) {
    // A large negative bias, for which the test expects no detected region and so no lines.
    auto p = pipeline_with_detector_bias(-30.0f, "ocr-e2e-none");
    ASSERT_TRUE(p->is_initialized());
    EXPECT_TRUE(p->run_with_details(files().image).empty());
}

TEST(OcrEndToEnd, UndecodableImageIsAnError) {
    auto p = pipeline_with_detector_bias(30.0f, "ocr-e2e-bad-image");
    ASSERT_TRUE(p->is_initialized());
    const std::string bad = files().dir + "/bad.png";
    // The file has an image suffix but no image data; both this file and a path that does not
    // exist must raise std::runtime_error.
    std::ofstream(bad) << "garbage";
    EXPECT_THROW(p->run_with_details(bad), std::runtime_error);
    EXPECT_THROW(p->run_with_details(files().dir + "/missing.png"), std::runtime_error);
}

TEST(OcrEndToEnd, ModelInformation) {
    auto p = pipeline_with_detector_bias(30.0f, "ocr-e2e-info");
    ::testing::internal::CaptureStdout();
    p->print_model_info();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // rfind with start position 0 can only match at the beginning, so comparing its result with 0
    // checks that the output starts with this header.
    EXPECT_EQ(out.rfind("OCR Pipeline Model Information:\n================================\n\nDetector:\n"
                        "Detection model information:\nDet: 1\n",
                        0),
              0u)
        << out;
    // The recognizer section prints "Det: 0", the detector section "Det: 1", matching how each
    // model's configuration prints itself.
    EXPECT_NE(out.find("\nRecognizer:\nRecognition model information:\nDet: 0\n"), std::string::npos) << out;
    EXPECT_NE(std::string(pellan_ocr::print_system_info()).find("CPU"), std::string::npos);
}

struct ConstructionCase {
    const char* name;
    // Selects which of the three configuration paths is replaced by a path that does not exist.
    int broken;  // 0 detector, 1 recognizer, 2 dictionary
    std::string message;
};

// Makes gtest show the case name instead of raw bytes when it prints a parameter.
void PrintTo(const ConstructionCase& c, std::ostream* os) { *os << c.name; }

class OcrConstructionTest : public ::testing::TestWithParam<ConstructionCase> {};

TEST_P(OcrConstructionTest, FailureLeavesPipelineUninitialized) {
    const ConstructionCase& c = GetParam();
    const std::string det = ocr_test::scratch("ocr-e2e-construct") + "/det.gguf";
    // A valid detector is written, so the only failing path is the one the case replaces.
    kavri_fixture::write_ocr_detector(det);
    pellan_ocr::OCRConfig config{det, files().rec, files().dict};
    const std::string missing = "/nonexistent/file";
    if (c.broken == 0) config.detection_model_path = missing;
    if (c.broken == 1) config.recognition_model_path = missing;
    if (c.broken == 2) config.character_dict_path = missing;
    ::testing::internal::CaptureStderr();
    auto p = pellan_ocr::create_ocr_pipeline(config);
    std::vector<std::string> texts = p->run(files().image);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(p->is_initialized());
    EXPECT_TRUE(texts.empty());
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find("OCR pipeline not initialized"), std::string::npos) << err;
    ::testing::internal::CaptureStdout();
    p->print_model_info();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "OCR pipeline not initialized\n");
}

INSTANTIATE_TEST_SUITE_P(
    Broken, OcrConstructionTest,
    ::testing::Values(ConstructionCase{"detector", 0, "Failed to load detector model from /nonexistent/file"},
                      ConstructionCase{"recognizer", 1, "Failed to load recognizer model from /nonexistent/file"},
                      ConstructionCase{"dictionary", 2, "Failed to create text recognizer processor"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
