// Image files through the vision-language pre-processing: decoding, then resizing,
// normalising and patching what decoded.
#include <exception>

#include "fuzz-support.h"
#include "image-processor.h"
#include "mm-process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const std::string path = kavri_fuzz::write_scratch("image", data, size);
        mm_process::ChatMessage message(mm_process::ChatMessage::ROLE_USER, "");
        mm_process::MMContent item;
        item.type = mm_process::MMContent::TYPE_IMAGE;
        item.image = path;
        message.contents.push_back(item);
        auto [images, videos] = mm_process::velkan::process_mm_info({message});
        mm_process::velkan::preprocess_images(images);
    } catch (const std::exception& e) {
        kavri_fuzz::report(e.what());
    }
    return 0;
}
