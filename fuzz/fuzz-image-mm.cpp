// Image files through the vision-language pre-processing: decoding, then resizing,
// normalising and patching what decoded. Inputs that begin with the size tag instead build a
// valid image of that size.
#include <exception>

#include "fuzz-support.h"
#include "image-processor.h"
#include "mm-process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        std::string name;
        const std::string path = kavri_fuzz::has_image_size_tag(data, size)
                                     ? kavri_fuzz::write_sized_image(data, size, name)
                                     : kavri_fuzz::write_scratch("image", data, size);
        mm_process::ChatMessage message(mm_process::ChatMessage::ROLE_USER, "");
        mm_process::MMContent item;
        item.type = mm_process::MMContent::TYPE_IMAGE;
        item.image = path;
        message.contents.push_back(item);
        auto [images, videos] = mm_process::velkan::process_mm_info({message});
        const auto features = mm_process::velkan::preprocess_images(images);
        if (!name.empty()) {
            kavri_fuzz::report("patched " + name + ": " + std::to_string(features.pixel_values.shape()[0]) +
                               " patch(es)");
        }
    } catch (const std::exception& e) {
        kavri_fuzz::report(e.what());
    }
    return 0;
}
