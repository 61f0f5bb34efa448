// What a whole OCR call costs beside its two networks: the plug-in's infer on a 960 x 720 PNG
// (opened with dlopen, as a host does), alternated with the same call made in process on the
// engine, whose stages are timed one by one: image decoding, the detector's input, the
// detector (graph build, allocation, compute), post-processing (boxes, then crops), the
// recognizer's batches, the recognizer (build, allocation, compute) and CTC decoding.
//
//   bench_ocr_call [--repeats R] [--rounds K] [--threads N] [--work DIR]
//
// R: timed calls per path and round after a warm-up (5); K: alternating rounds (3); N: the
// CPU count both paths size their thread pools from (4). Cases: one text line, 30 text lines
// (a detector rigged to mark dark pixels, a recognizer rigged to read "Hey"), and the whole
// image as one region (the detector of kavri-tiny-models). Networks: the detector's and the
// recognizer's graph computations; whole / networks is what is spent around them.
#include <dlfcn.h>
#include <stb_image_write.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench-args.h"
#include "ggml-backend.h"
#include "ocr-fixtures.h"
#include "ocr-host.h"
#include "ocr-pipeline-impl.h"
#include "ocr-proc-internal.h"
#include "ocr-rigged.h"
#include "plugin-host.h"
#include "test-paths.h"

namespace {

int g_cpu_count = 0;  // 0: the machine's

}  // namespace

// Both paths size their pools from the machine's CPU count; answering here holds them to
// the count asked for on a shared machine.
extern "C" __attribute__((visibility("default"))) int get_nprocs() {
    if (g_cpu_count > 0) {
        return g_cpu_count;
    }
    using Fn = int (*)();
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "get_nprocs"));
    return real != nullptr ? real() : 1;
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 960, kHeight = 720;
constexpr char kWord[] = "Hey";

double ms_of(const std::function<void()>& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// White paper with `lines` dark bands, 14 pixels tall every 24 rows, of varied lengths.
void write_page(const std::string& path, int lines) {
    std::vector<unsigned char> px(size_t(kWidth) * kHeight * 3, 240);
    const int period = kHeight / 30;
    for (int i = 0; i < lines; i++) {
        const int top = lines == 1 ? kHeight / 2 - 7 : i * period + 5;
        const int left = 40, right = left + 300 + (i * 7919 % 13) * 45;
        for (int y = top; y < top + 14; y++)
            for (int x = left; x < std::min(right, kWidth - 40); x++)
                for (int c = 0; c < 3; c++) px[(size_t(y) * kWidth + x) * 3 + c] = 20;
    }
    if (stbi_write_png(path.c_str(), kWidth, kHeight, 3, px.data(), kWidth * 3) == 0) {
        throw std::runtime_error("cannot write " + path);
    }
}

struct Files {
    std::string dark_detector, whole_detector, recognizer, dictionary;
};

Files write_files(const std::string& dir) {
    fs::create_directories(dir);
    Files f{dir + "/det-dark.gguf", dir + "/det-whole.gguf", dir + "/rec.gguf", dir + "/dict.txt"};
    std::ofstream dict(f.dictionary);
    for (char c = '!'; c <= '~'; c++) dict << c << '\n';
    if (!dict.flush()) throw std::runtime_error("cannot write " + f.dictionary);
    kavri_fixture::write_ocr_detector(f.dark_detector, ocr_test::detector_reading_dark());
    kavri_fixture::write_ocr_detector(f.whole_detector, ocr_test::detector_forcing(30.0f));
    const auto class_of = [](char c) { return c - '!' + 1; };
    kavri_fixture::write_ocr_recognizer(
        f.recognizer, ocr_test::recognizer_forcing(('~' - '!' + 1) + 2, class_of(kWord[0]), class_of(kWord[1]),
                                                   class_of(kWord[2])));
    return f;
}

ggml_backend_t backend_of(const pellan_ocr::TextDetectorPipeline* p) {
    return dynamic_cast<const pellan_ocr::TextDetectorPipelineImpl&>(*p).model_ctx->backend.get();
}

pellan_ocr::ModelContext* context_of(const pellan_ocr::TextDetectorPipeline* p) {
    return dynamic_cast<const pellan_ocr::TextDetectorPipelineImpl&>(*p).model_ctx.get();
}

pellan_ocr::ModelContext* context_of(const pellan_ocr::TextRecognizerPipeline* p) {
    return dynamic_cast<const pellan_ocr::TextRecognizerPipelineImpl&>(*p).model_ctx.get();
}

void set_threads(ggml_backend_t backend, int n) {
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(backend));
    auto fn = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (fn != nullptr) fn(backend, n);
}

// One in-process call's stages, with the networks' graph times.
struct Split {
    pellan_ocr::OcrStageTimes stages;
    pellan_ocr::GraphTimes det, rec;
    double whole = 0.0;
    double networks() const { return det.compute_ms + rec.compute_ms; }
};

struct Case {
    std::string name, image, detector;
    size_t expect_lines = 0;
    double plugin = 1e300;
    Split best = {};  // the in-process call of the best whole time
    double boxes = 1e300;  // post-processing's boxes alone, on the same map
};

}  // namespace

int main(int argc, char** argv) {
    int repeats = 5, rounds = 3, threads = 4;
    std::string work = (fs::temp_directory_path() / "kavri-bench-ocr-call").string();
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto next = [&] { return kavri_bench::flag_value(argc, argv, i); };
        if (a == "--repeats") {
            repeats = kavri_bench::count_value(argc, argv, i);
        } else if (a == "--rounds") {
            rounds = kavri_bench::count_value(argc, argv, i);
        } else if (a == "--threads") {
            threads = kavri_bench::count_value(argc, argv, i);
        } else if (a == "--work") {
            work = next();
        } else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    g_cpu_count = threads;
    const Files files = write_files(work);
    std::vector<Case> cases = {
        {"1 line", work + "/page-1.png", files.dark_detector, 1},
        {"30 lines", work + "/page-30.png", files.dark_detector, 30},
        {"whole image", work + "/page-1.png", files.whole_detector, 1},
    };
    write_page(cases[0].image, 1);
    write_page(cases[1].image, 30);

    ggml_backend_load_all_from_path(kavri_test::backend_dir().c_str());
    for (Case& c : cases) {
        // The plug-in's adapter and the engine in process, on the same files.
        ocr_host::OcrFiles f{c.detector, c.detector, files.recognizer, files.dictionary, c.image};
        plugin_host::CvPtr cv = plugin_host::make_cv();
        const ml_CVCreateInput in = ocr_host::create_input(f);
        if (!cv || cv->create(&in) != ML_SUCCESS) {
            std::fprintf(stderr, "the plug-in's OCR adapter failed to load %s\n", c.name.c_str());
            return 1;
        }
        pellan_ocr::OCRPipelineImpl engine({c.detector, files.recognizer, files.dictionary});
        if (!engine.is_initialized()) {
            std::fprintf(stderr, "the engine failed to load %s\n", c.name.c_str());
            return 1;
        }
        set_threads(backend_of(engine.detector.get()), threads);
        set_threads(context_of(engine.recognizer.get())->backend.get(), threads);

        const ocr_host::Reading r = ocr_host::infer(*cv, c.image.c_str());
        const std::vector<std::string> texts = engine.run(c.image);
        if (r.status != 0 || r.lines.size() != c.expect_lines || texts.size() != c.expect_lines ||
            texts.front() != kWord || r.lines.front().text != kWord) {
            std::fprintf(stderr, "%s: the plug-in read %zu lines (status %d), the engine %zu (\"%s\"); %zu expected\n",
                         c.name.c_str(), r.lines.size(), r.status, texts.size(),
                         texts.empty() ? "" : texts.front().c_str(), c.expect_lines);
            return 1;
        }
        for (int round = 0; round < rounds; round++) {
            for (int k = 0; k < repeats; k++) {
                c.plugin = std::min(c.plugin, ms_of([&] { ocr_host::infer(*cv, c.image.c_str()); }));
            }
            for (int k = 0; k < repeats; k++) {
                Split s;
                pellan_ocr::ModelContext* det = context_of(engine.detector.get());
                pellan_ocr::ModelContext* rec = context_of(engine.recognizer.get());
                det->times = {};
                rec->times = {};
                s.whole = ms_of([&] { engine.run_timed(c.image, &s.stages); });
                s.det = det->times;
                s.rec = rec->times;
                if (s.whole < c.best.whole || c.best.whole == 0.0) c.best = s;
            }
        }
        // The boxes alone on this image's map: the rest of post-processing is the crops.
        const xt::xarray<float> image = pellan_ocr_proc::load_image(c.image);
        auto proc = pellan_ocr_proc::create_text_detector_proc({});
        const auto [input, shape] = proc->preprocess(image);
        const xt::xarray<float> map = engine.detector->run(input).output;
        const cv::Mat pred(static_cast<int>(map.shape()[2]), static_cast<int>(map.shape()[3]), CV_32F,
                           const_cast<float*>(map.data()));
        for (int k = 0; k < repeats; k++) {
            c.boxes = std::min(c.boxes, ms_of([&] {
                                   pellan_ocr_proc::boxes_from_bitmap(pred, static_cast<int>(shape.src_w),
                                                                      static_cast<int>(shape.src_h), {});
                               }));
        }
    }

    std::printf("OCR call on a %d x %d PNG, %d threads, best of %d calls in each of %d alternating rounds\n", kWidth,
                kHeight, threads, repeats, rounds);
    std::printf("stages of the in-process call with the best whole time, ms\n");
    std::printf("%-12s %7s %7s %7s %7s %7s %7s %7s %7s %7s %7s %7s %7s %7s\n", "case", "decode", "pre", "det bld",
                "det all", "det run", "boxes", "crops", "rec pre", "rec bld", "rec all", "rec run", "ctc", "other");
    for (const Case& c : cases) {
        const Split& s = c.best;
        const pellan_ocr::OcrStageTimes& t = s.stages;
        const double det_graph = s.det.build_ms + s.det.alloc_ms + s.det.compute_ms;
        const double rec_graph = s.rec.build_ms + s.rec.alloc_ms + s.rec.compute_ms;
        // Reading the outputs back, and what no stage holds.
        const double other = s.whole - (t.decode + t.preprocess + det_graph + t.postprocess + t.rec_preprocess +
                                        rec_graph + t.ctc);
        const double boxes = std::min(c.boxes, t.postprocess);
        std::printf("%-12s %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f\n",
                    c.name.c_str(), t.decode, t.preprocess, s.det.build_ms, s.det.alloc_ms, s.det.compute_ms, boxes,
                    t.postprocess - boxes, t.rec_preprocess, s.rec.build_ms, s.rec.alloc_ms, s.rec.compute_ms, t.ctc,
                    other);
    }
    std::printf("\n%-12s %6s %10s %10s %10s %14s %14s\n", "case", "lines", "networks", "in process", "plug-in",
                "process/netw", "plug-in/netw");
    for (const Case& c : cases) {
        const double n = c.best.networks();
        std::printf("%-12s %6zu %10.1f %10.1f %10.1f %13.2fx %13.2fx\n", c.name.c_str(), c.best.stages.lines, n,
                    c.best.whole, c.plugin, c.best.whole / n, c.plugin / n);
    }
    std::printf("networks: the two graphs' compute; the bound is 1.25x\n");
    std::printf("load average at end: %s\n", load_average().c_str());
    return 0;
}
