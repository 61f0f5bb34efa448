// bench_ocr [repeats]: best-of-repeats timings of the detector in ms per megapixel at 640 x 640 and 960 x 960,
// recognizer lines per second at a batch of 6 x 48 x 320, detector post-processing of a map with 200 boxes, and the
// torch reference on the same weights and input shapes.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "ocr-det-impl.h"
#include "ocr-fixtures.h"
#include "ocr-rec-impl.h"
#include "pellan_ocr_proc.h"

namespace {

using Clock = std::chrono::steady_clock;

// The best of `repeats` timed runs after a warm-up: the machine is shared, and the least
// disturbed run is the one that says most about the code.
double best_ms(int repeats, const std::function<void()>& f) {
    f();  // first-touch allocations and backend setup
    double best = 1e300;
    for (int i = 0; i < repeats; i++) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return best;
}

double torch_ms(const std::string& gguf, const char* net, const std::string& shape, int repeats) {
    const std::string cmd = std::string(KAVRI_PYTHON) + " " + KAVRI_OCR_REFERENCE + " bench '" + gguf + "' " + net +
                            " " + shape + " " + std::to_string(repeats);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1.0;
    double ms = -1.0;
    if (fscanf(p, "%lf", &ms) != 1) ms = -1.0;
    pclose(p);
    return ms;
}

xt::xarray<float> random_input(std::vector<size_t> shape) {
    xt::xarray<float> a = xt::zeros<float>(shape);
    std::vector<float> v = kavri_fixture::random_values(a.size(), 1.0f, 11);
    std::copy(v.begin(), v.end(), a.begin());
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("kavri-bench-ocr-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    const std::string det_path = dir + "/det.gguf", rec_path = dir + "/rec.gguf";
    kavri_fixture::write_ocr_detector(det_path);
    kavri_fixture::write_ocr_recognizer(rec_path);

    auto det = pellan_ocr::create_text_detector_pipeline();
    auto rec = pellan_ocr::create_text_recognizer_pipeline();
    if (!det->load_model(det_path) || !rec->load_model(rec_path)) {
        std::fprintf(stderr, "cannot load the fixtures\n");
        return 1;
    }
    std::printf("%-34s %12s %12s %8s\n", "case", "ggml", "torch", "ratio");

    for (size_t side : {640, 960}) {
        xt::xarray<float> x = random_input({1, 3, side, side});
        const double ms = best_ms(repeats, [&] { det->run(x); });
        const std::string shape = "1,3," + std::to_string(side) + "," + std::to_string(side);
        const double tms = torch_ms(det_path, "det", shape, repeats);
        const double mp = static_cast<double>(side * side) / 1e6;
        std::printf("detector %zux%zu (ms/megapixel)   %12.1f %12.1f %8.2f\n", side, side, ms / mp, tms / mp, ms / tms);
    }

    {
        xt::xarray<float> x = random_input({6, 3, 48, 320});
        const double ms = best_ms(repeats, [&] { rec->run(x); });
        const double tms = torch_ms(rec_path, "rec", "6,3,48,320", repeats);
        std::printf("recognizer 6x48x320 (lines/s)      %12.1f %12.1f %8.2f\n", 6000.0 / ms, 6000.0 / tms, ms / tms);
    }

    {
        // A 960 x 960 page with 200 text boxes in 20 rows of 10.
        const size_t side = 960;
        xt::xarray<float> map = xt::zeros<float>({size_t{1}, size_t{1}, side, side});
        for (size_t r = 0; r < 20; r++)
            for (size_t c = 0; c < 10; c++)
                for (size_t y = r * 48 + 10; y < r * 48 + 30; y++)
                    for (size_t x = c * 96 + 8; x < c * 96 + 80; x++) map(0, 0, y, x) = 0.9f;
        xt::xarray<float> image = xt::ones<float>({side, side, size_t{3}}) * 128.0f;
        auto proc = pellan_ocr_proc::create_text_detector_proc({});
        pellan_ocr_proc::Shape shape{static_cast<int64_t>(side), static_cast<int64_t>(side), 1.0f, 1.0f};
        size_t boxes = 0;
        const double ms = best_ms(repeats, [&] { boxes = proc->postprocess(image, map, shape).size(); });
        std::printf("post-processing, %zu boxes (ms)     %12.2f\n", boxes, ms);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
