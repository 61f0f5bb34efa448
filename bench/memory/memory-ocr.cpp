// OCR detector and recognizer, loaded together.
#include "memory-probe.h"
#include "ocr-det-impl.h"
#include "ocr-fixtures.h"
#include "ocr-rec-impl.h"

int main() {
    const std::string dir = memory_bench::setup("ocr");
    const std::string det = dir + "/det.gguf", rec = dir + "/rec.gguf";
    kavri_fixture::write_ocr_detector(det);
    kavri_fixture::write_ocr_recognizer(rec);
    // With no extra bytes, the limit is the two files' size alone. Each call of load builds both
    // pipelines, and the function it returns releases both.
    memory_bench::measure({"ocr det+rec", {det, rec}, 0.0, [&] {
                               auto d = std::make_shared<pellan_ocr::TextDetectorPipelineImpl>();
                               auto r = std::make_shared<pellan_ocr::TextRecognizerPipelineImpl>();
                               // If the detector fails to load, the recognizer is never tried;
                               // either failure aborts, since measuring it would be meaningless.
                               if (!d->load_model(det) || !r->load_model(rec)) std::abort();
                               return std::function<void()>([d, r]() mutable {
                                   d.reset();
                                   r.reset();
                               });
                           }});
    return 0;
}
