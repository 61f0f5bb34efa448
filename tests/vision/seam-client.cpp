#include "seam-client.h"

SeamOutcome seam_encode(const std::string& model_path, const xt::xarray<float>& pixel_values,
                        const xt::xarray<int>& grid_thw) {
    using velkan_vision::PipelineImpl;
    SeamOutcome out;
    // Constructed inline; the four operations are called by name, so each must be
    // exported by the vision library, and the object is deleted through the base.
    auto* impl = new PipelineImpl();
    out.loaded = impl->PipelineImpl::load_model(model_path);
    if (out.loaded) {
        out.n_deepstack_layers = impl->model->config.deepstack_visual_indexes.size();
    }
    impl->PipelineImpl::print_model_info();
    out.result = impl->PipelineImpl::run(pixel_values, grid_thw);
    impl->PipelineImpl::free();
    velkan_vision::Pipeline* vision = impl;
    delete vision;
    return out;
}
