/*
 * Collects the images that chat messages refer to. Each image item is loaded from its path with
 * the default image config, in message and item order. Video and audio items raise
 * std::runtime_error, and other item types are passed over. The returned video list is always
 * empty.
 */
#include <stdexcept>

#include "image-processor.h"
#include "mm-process.h"

namespace mm_process {
namespace velkan {

std::tuple<std::vector<Image>, std::vector<Video>> process_mm_info(const std::vector<ChatMessage>& messages) {
    std::vector<Image> images;
    std::vector<Video> videos;
    for (const ChatMessage& message : messages) {
        for (const MMContent& item : message.contents) {
            if (item.type == MMContent::TYPE_IMAGE) {
                images.push_back(load_image(item.image));
            } else if (item.type == MMContent::TYPE_VIDEO || item.type == MMContent::TYPE_AUDIO) {
                throw std::runtime_error("Only image items are supported, got item type " + std::to_string(item.type));
            }
        }
    }
    return {std::move(images), std::move(videos)};
}

}  // namespace velkan
}  // namespace mm_process
