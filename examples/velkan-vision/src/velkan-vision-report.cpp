/*
 * Prints a loaded model's configuration and state, and an inference result's statistics, to
 * standard output with ANSI colour codes. `print_model_info` writes fixed sections for
 * architecture, vision settings, deepstack, components, the position table, weight counts, rotary
 * settings and backends, skipping those whose data is missing. `InferenceResult::print` gives the
 * shape, min, max and mean of the main embeddings and of each deepstack feature, then up to ten
 * leading values. Both use shared helpers for headings, shapes and statistics.
 */
#include <iomanip>
#include <iostream>

#include <xtensor/xadapt.hpp>
#include <xtensor/xio.hpp>
#include <xtensor/xreducer.hpp>
#include <xtensor/xsort.hpp>

#include "velkan-vision.h"

namespace velkan_vision {

namespace {

// The wide rule frames the whole report; the narrow one goes under each section heading.
const std::string kRuleWide(80, '=');
const std::string kRuleNarrow(50, '-');

void section(const char* heading) {
    std::cout << heading << std::endl;
    std::cout << kRuleNarrow << std::endl;
}

// At most four dimensions; a failed result's zero-dimensional array prints as [].
void print_shape(const xt::xarray<float>& a) {
    std::cout << "[";
    // Dimensions past the fourth are not printed.
    for (size_t i = 0; i < a.dimension() && i < 4; i++) {
        std::cout << (i ? ", " : "") << a.shape()[i];
    }
    std::cout << "]" << std::endl;
}

// Reductions only over arrays that hold data; an empty result prints "(empty)".
void print_stat(const std::string& label, const xt::xarray<float>& a, int which) {
    // The label is printed in bold green, and the colour is reset before the value.
    std::cout << "\033[1;32m" << label << "\033[0m";
    if (a.dimension() == 0 || a.size() == 0) {
        std::cout << "(empty)" << std::endl;
        return;
    }
    // `which` selects min for 0, max for 1 and mean for anything else.
    if (which == 0) {
        xt::pretty_print(xt::amin(a), std::cout);
    } else if (which == 1) {
        xt::pretty_print(xt::amax(a), std::cout);
    } else {
        xt::pretty_print(xt::mean(a), std::cout);
    }
    std::cout << std::endl;
}

}  // namespace

// Needs a loaded model; the backend section also needs a context.
void PipelineImpl::print_model_info() const {
    if (!model) {
        std::cout << "Model not loaded" << std::endl;
        return;
    }
    const VisionConfig& c = model->config;
    std::cout << "\n" << kRuleWide << std::endl;
    std::cout << "\033[1;34mVELKAN VISION MODEL - COMPREHENSIVE INFORMATION\033[0m" << std::endl;
    std::cout << kRuleWide << std::endl;

    section("\n\033[1;32m\U0001f4d0 MODEL ARCHITECTURE\033[0m");
    std::cout << "  \033[1;33mDepth (Layers):\033[0m              " << c.depth << std::endl;
    std::cout << "  \033[1;33mHidden Size:\033[0m                 " << c.hidden_size << std::endl;
    std::cout << "  \033[1;33mIntermediate Size:\033[0m           " << c.intermediate_size << std::endl;
    std::cout << "  \033[1;33mNumber of Heads:\033[0m             " << c.num_heads << std::endl;
    std::cout << "  \033[1;33mHead Dimension:\033[0m              " << c.head_dim << std::endl;
    std::cout << "  \033[1;33mHidden Activation:\033[0m           " << c.hidden_act << std::endl;
    std::cout << "  \033[1;33mOutput Hidden Size:\033[0m          " << c.out_hidden_size << std::endl;

    section("\n\033[1;32m\U0001f5bc\ufe0f  VISION CONFIGURATION\033[0m");
    std::cout << "  \033[1;33mInput Channels:\033[0m              " << c.in_channels << std::endl;
    std::cout << "  \033[1;33mPatch Size:\033[0m                  " << c.patch_size << std::endl;
    std::cout << "  \033[1;33mTemporal Patch Size:\033[0m         " << c.temporal_patch_size << std::endl;
    std::cout << "  \033[1;33mSpatial Merge Size:\033[0m          " << c.spatial_merge_size << std::endl;
    std::cout << "  \033[1;33mSpatial Merge Unit:\033[0m          " << c.spatial_merge_unit << std::endl;
    std::cout << "  \033[1;33mNum Position Embeddings:\033[0m     " << c.num_position_embeddings << std::endl;
    std::cout << "  \033[1;33mNum Grid Per Side:\033[0m           " << c.num_grid_per_side << std::endl;
    std::cout << "  \033[1;33mInitializer Range:\033[0m           " << c.initializer_range << std::endl;

    section("\n\033[1;32m\U0001f517 DEEPSTACK CONFIGURATION\033[0m");
    std::cout << "  \033[1;33mDeepstack Visual Indexes:\033[0m    [";
    for (size_t i = 0; i < c.deepstack_visual_indexes.size(); i++) {
        std::cout << (i ? ", " : "") << c.deepstack_visual_indexes[i];
    }
    std::cout << "]" << std::endl;
    std::cout << "  \033[1;33mNum Deepstack Layers:\033[0m        " << c.deepstack_visual_indexes.size() << std::endl;

    section("\n\033[1;32m\U0001f9e9 MODEL COMPONENTS\033[0m");
    // These lines print fixed text; only the block and merger counts come from the model.
    std::cout << "  \033[1;33mPatch Embedding:\033[0m             \u2713 Loaded" << std::endl;
    std::cout << "  \033[1;33mRotary Position Embedding:\033[0m   \u2713 Initialized" << std::endl;
    std::cout << "  \033[1;33mVision Blocks:\033[0m               " << model->blocks.size() << " blocks" << std::endl;
    std::cout << "  \033[1;33mMain Merger:\033[0m                 \u2713 Loaded" << std::endl;
    std::cout << "  \033[1;33mDeepstack Mergers:\033[0m           " << model->deepstack_merger_list.size()
              << " mergers" << std::endl;

    const xt::xarray<float>& table = model->pos_embed_array;
    // Shown only when the position table holds data.
    if (table.dimension() > 0 && table.size() > 0) {
        section("\n\033[1;32m\U0001f4cd POSITION EMBEDDING ARRAY\033[0m");
        std::cout << "  \033[1;33mShape:\033[0m                       ";
        std::vector<size_t> shape(table.shape().begin(), table.shape().end());
        xt::pretty_print(xt::adapt(shape), std::cout);
        std::cout << std::endl;
        std::cout << "  \033[1;33mTotal Elements:\033[0m              " << table.size() << std::endl;
        // Bytes divided by 1024 twice; for example, 1,048,576 floats print as 4 MB.
        std::cout << "  \033[1;33mMemory Size:\033[0m                 "
                  << static_cast<double>(table.size() * sizeof(float)) / 1024 / 1024 << " MB" << std::endl;
    }

    // Loaded and total come from two different maps, so the status reads Incomplete whenever fewer
    // entries are marked set than there are slots.
    size_t loaded = 0;
    for (const auto& entry : model->weight_set_map) {
        loaded += entry.second ? 1 : 0;
    }
    const size_t total = model->weight_tensors_kv_map.size();
    section("\n\033[1;32m\u2696\ufe0f  WEIGHT TENSOR INFORMATION\033[0m");
    std::cout << "  \033[1;33mTotal Weight Tensors:\033[0m        " << total << std::endl;
    std::cout << "  \033[1;33mLoaded Tensors:\033[0m              " << loaded << std::endl;
    std::cout << "  \033[1;33mLoad Status:\033[0m                 "
              << (loaded < total ? "\u26a0 Incomplete" : "\u2713 Complete") << std::endl;

    section("\n\033[1;32m\U0001f504 ROTARY EMBEDDING DETAILS\033[0m");
    std::cout << "  \033[1;33mRotary Dimension:\033[0m            " << model->rotary_embedding.dim << std::endl;
    std::cout << "  \033[1;33mRotary Theta:\033[0m                " << model->rotary_embedding.theta << std::endl;
    std::cout << "  \033[1;33mInv Freq Shape:\033[0m              [" << model->rotary_embedding.inv_freq.size() << "]"
              << std::endl;

    if (ctx) {
        section("\n\033[1;32m\U0001f4bb BACKEND INFORMATION\033[0m");
        std::cout << "  \033[1;33mAvailable Backends:\033[0m          ";
        for (size_t i = 0; i < ctx->backend_names.size(); i++) {
            std::cout << (i ? ", " : "") << ctx->backend_names[i];
        }
        std::cout << std::endl;
        std::cout << "  \033[1;33mPrimary Backend:\033[0m             "
                  << (ctx->backend_names.empty() ? std::string() : ctx->backend_names.front()) << std::endl;
        std::cout << "  \033[1;33mTotal Backends:\033[0m              " << ctx->backends.size() << std::endl;
    }

    std::cout << "\n" << kRuleWide << std::endl;
    std::cout << "\033[1;34mEND OF MODEL INFORMATION\033[0m" << std::endl;
    std::cout << kRuleWide << std::endl;
}

void InferenceResult::print() const {
    // The fixed four-decimal format stays set on `std::cout` after this returns.
    std::cout << std::fixed << std::setprecision(4);
    std::cout << "\033[1;32mResult shape: \033[0m";
    print_shape(image_embeds);
    print_stat("Result min: ", image_embeds, 0);
    print_stat("Result max: ", image_embeds, 1);
    print_stat("Result mean: ", image_embeds, 2);
    // Deepstack lines appear only when the result has deepstack features.
    if (!deepstack_image_embeds.empty()) {
        std::cout << "\033[1;32mDeepstack features: \033[0m" << deepstack_image_embeds.size() << " layers"
                  << std::endl;
        for (size_t k = 0; k < deepstack_image_embeds.size(); k++) {
            const xt::xarray<float>& f = deepstack_image_embeds[k];
            const std::string label = "Deepstack feature " + std::to_string(k);
            std::cout << "\033[1;32m" << label << " shape: \033[0m";
            print_shape(f);
            print_stat(label + " min: ", f, 0);
            print_stat(label + " max: ", f, 1);
            print_stat(label + " mean: ", f, 2);
        }
    }
    std::cout << "\033[1;32mResult first 10 values: \033[0m";
    // Values from the flat data are printed only for a non-empty result, at most ten of them.
    if (!empty()) {
        for (size_t i = 0; i < image_embeds.size() && i < 10; i++) {
            std::cout << image_embeds.data()[i] << " ";
        }
    }
    std::cout << std::endl;
}

}  // namespace velkan_vision
