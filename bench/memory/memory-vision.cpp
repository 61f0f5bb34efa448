// Vision encoder: the default width (F16 matrices), 6 blocks.
#include "memory-probe.h"
#include "velkan-vision.h"
#include "vision-fixture.h"

int main() {
    const std::string dir = memory_bench::setup("vision");
    kavri_fixture::VisionFixtureConfig c = kavri_fixture::VisionFixtureConfig::default_size();
    // The number of blocks drops from the default to 6, and the deepstack indexes are set along
    // with it.
    c.depth = 6;
    c.deepstack_visual_indexes = {1, 3, 5};
    const std::string model = dir + "/vision.gguf";
    kavri_fixture::write_vision_fixture(model, c, {}, false);
    // The limit is the file's size alone. The release resets the only pointer that the returned
    // function holds.
    memory_bench::measure({"vision", {model}, 0.0, [&] {
                               auto p = std::make_shared<velkan_vision::PipelineImpl>();
                               if (!p->load_model(model)) std::abort();
                               return std::function<void()>([p]() mutable { p.reset(); });
                           }});
    return 0;
}
