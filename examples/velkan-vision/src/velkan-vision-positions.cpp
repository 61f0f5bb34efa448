// Position tables computed on the CPU before each run: 2-D rotary angles and the learned
// position table resampled to each image's grid, both in merge-window order.
#include <algorithm>
#include <climits>
#include <cmath>

#include "velkan-vision.h"

namespace velkan_vision {

namespace {

struct Grid {
    int t, h, w;
};

std::vector<Grid> grid_rows(const xt::xarray<int>& grid_thw) {
    std::vector<Grid> rows;
    if (grid_thw.dimension() != 2 || grid_thw.shape()[1] < 3) {
        return rows;
    }
    for (size_t i = 0; i < grid_thw.shape()[0]; i++) {
        rows.push_back({grid_thw(i, 0), grid_thw(i, 1), grid_thw(i, 2)});
    }
    return rows;
}

int64_t patch_count(const std::vector<Grid>& rows) {
    int64_t n = 0;
    for (const Grid& g : rows) {
        if (g.t > 0 && g.h > 0 && g.w > 0) {
            n += static_cast<int64_t>(g.t) * g.h * g.w;
        }
    }
    return n;
}

// n samples from 0 to side - 1, evenly spaced; the last one exactly side - 1.
std::vector<float> sample_coords(int n, int side) {
    std::vector<float> s(n > 0 ? n : 0);
    const double step = static_cast<double>(static_cast<float>(side - 1)) / std::max(1.0, static_cast<double>(n - 1));
    for (int k = 0; k < n; k++) {
        s[k] = static_cast<float>(k * step);
    }
    if (n >= 2) {
        s[n - 1] = static_cast<float>(side - 1);
    }
    return s;
}

// Visits one image's patches in merge-window order (per frame, window row, window column,
// then row and column inside the m x m window) as (frame, patch row, patch column).
// Rows and columns past the last whole window are not visited.
template <typename Fn>
void for_each_in_merge_order(const Grid& g, int m, Fn&& fn) {
    const int hb = g.h / m;
    const int wb = g.w / m;
    for (int f = 0; f < g.t; f++) {
        for (int a = 0; a < hb; a++) {
            for (int b = 0; b < wb; b++) {
                for (int r = 0; r < m; r++) {
                    for (int c = 0; c < m; c++) {
                        fn(f, a * m + r, b * m + c);
                    }
                }
            }
        }
    }
}

}  // namespace

VelkanVisionRotaryEmbedding::VelkanVisionRotaryEmbedding(ModelContext* /*ctx*/, int dim, float theta)
    : dim(dim), theta(theta) {
    const int d = dim / 2;
    inv_freq = xt::xarray<float>::from_shape({static_cast<size_t>(d > 0 ? d : 0)});
    for (int i = 0; i < d; i++) {
        const float e = (static_cast<float>(i) + static_cast<float>(i)) / static_cast<float>(dim);
        inv_freq(i) = 1.0f / std::pow(theta, e);
    }
}

xt::xarray<float> VelkanVisionRotaryEmbedding::forward(int seqlen) const {
    const size_t n = seqlen > 0 ? static_cast<size_t>(seqlen) : 0;
    const size_t d = inv_freq.size();
    xt::xarray<float> freq = xt::xarray<float>::from_shape({n, d});
    for (size_t p = 0; p < n; p++) {
        for (size_t j = 0; j < d; j++) {
            freq(p, j) = static_cast<float>(p) * inv_freq(j);
        }
    }
    return freq;
}

std::pair<xt::xarray<float>, xt::xarray<float>> VelkanVisionModel::rot_pos_emb(const xt::xarray<int>& grid_thw) const {
    const std::vector<Grid> rows = grid_rows(grid_thw);
    const int m = spatial_merge_size;
    const size_t d = rotary_embedding.inv_freq.size();
    const size_t n = static_cast<size_t>(patch_count(rows));

    int max_hw = 0;
    for (const Grid& g : rows) {
        max_hw = std::max({max_hw, g.h, g.w});
    }
    const xt::xarray<float> freq = rotary_embedding.forward(max_hw);

    // Rows the merge-window walk does not reach (sides not multiples of m) keep (0, 0).
    std::vector<std::pair<int, int>> pairs(n, {0, 0});
    size_t k = 0;
    for (const Grid& g : rows) {
        if (m <= 0 || g.t <= 0) {
            continue;
        }
        for_each_in_merge_order(g, m, [&](int, int y, int x) { pairs[k++] = {y, x}; });
    }

    // Each row: [row angles, column angles, row angles, column angles].
    xt::xarray<float> cos = xt::xarray<float>::from_shape({n, size_t(1), 4 * d});
    xt::xarray<float> sin = xt::xarray<float>::from_shape({n, size_t(1), 4 * d});
    for (size_t i = 0; i < n; i++) {
        const int y = pairs[i].first;
        const int x = pairs[i].second;
        for (size_t half = 0; half < 2; half++) {
            for (size_t j = 0; j < d; j++) {
                const float fy = freq(y, j);
                const float fx = freq(x, j);
                const size_t base = half * 2 * d;
                cos(i, 0, base + j) = std::cos(fy);
                sin(i, 0, base + j) = std::sin(fy);
                cos(i, 0, base + d + j) = std::cos(fx);
                sin(i, 0, base + d + j) = std::sin(fx);
            }
        }
    }
    return {std::move(cos), std::move(sin)};
}

xt::xarray<float> VelkanVisionModel::fast_pos_embed_interpolate(const xt::xarray<int>& grid_thw) const {
    const std::vector<Grid> rows = grid_rows(grid_thw);
    const int g_side = num_grid_per_side;
    const int m = config.spatial_merge_size;
    const size_t hidden = pos_embed_array.dimension() == 2 ? pos_embed_array.shape()[1] : 0;
    const int64_t table_rows = pos_embed_array.dimension() == 2 ? static_cast<int64_t>(pos_embed_array.shape()[0]) : 0;

    // Bilinear corners and weights of every cell of every image, image after image.
    struct Corner {
        int64_t index[4];
        float weight[4];
    };
    std::vector<Corner> corners;
    for (const Grid& g : rows) {
        if (g.h <= 0 || g.w <= 0) {
            continue;
        }
        const std::vector<float> hy = sample_coords(g.h, g_side);
        const std::vector<float> wx = sample_coords(g.w, g_side);
        for (int y = 0; y < g.h; y++) {
            const int fy = static_cast<int>(std::floor(hy[y]));
            const int cy = std::min(fy + 1, g_side - 1);
            const float dh = hy[y] - static_cast<float>(fy);
            for (int x = 0; x < g.w; x++) {
                const int fx = static_cast<int>(std::floor(wx[x]));
                const int cx = std::min(fx + 1, g_side - 1);
                const float dw = wx[x] - static_cast<float>(fx);
                Corner cr;
                cr.index[0] = static_cast<int64_t>(fy) * g_side + fx;
                cr.index[1] = static_cast<int64_t>(fy) * g_side + cx;
                cr.index[2] = static_cast<int64_t>(cy) * g_side + fx;
                cr.index[3] = static_cast<int64_t>(cy) * g_side + cx;
                cr.weight[0] = (1.0f - dh) * (1.0f - dw);
                cr.weight[1] = (1.0f - dh) * dw;
                cr.weight[2] = dh * (1.0f - dw);
                cr.weight[3] = dh * dw;
                corners.push_back(cr);
            }
        }
    }

    // Weighted sum ((c0 + c1) + c2) + c3 per cell, in single precision.
    std::vector<float> cells(corners.size() * hidden, 0.0f);
    if (table_rows > 0 && hidden > 0) {
        for (size_t j = 0; j < corners.size(); j++) {
            const Corner& cr = corners[j];
            const float* src[4];
            for (int q = 0; q < 4; q++) {
                src[q] = &pos_embed_array(std::clamp<int64_t>(cr.index[q], 0, table_rows - 1), 0);
            }
            float* dst = &cells[j * hidden];
            for (size_t c = 0; c < hidden; c++) {
                const float p0 = src[0][c] * cr.weight[0];
                const float p1 = src[1][c] * cr.weight[1];
                const float p2 = src[2][c] * cr.weight[2];
                const float p3 = src[3][c] * cr.weight[3];
                dst[c] = ((p0 + p1) + p2) + p3;
            }
        }
    }

    // Repeat per frame and reorder into merge windows.
    size_t total = 0;
    for (const Grid& g : rows) {
        if (m > 0 && g.t > 0 && g.h > 0 && g.w > 0) {
            total += static_cast<size_t>(g.t) * (g.h / m) * (g.w / m) * m * m;
        }
    }
    xt::xarray<float> out = xt::xarray<float>::from_shape({total, hidden});
    size_t offset = 0;  // first cell of the current image
    size_t row = 0;
    for (const Grid& g : rows) {
        if (g.h <= 0 || g.w <= 0) {
            continue;
        }
        const size_t cells_per_frame = static_cast<size_t>(g.h) * g.w;
        if (m > 0 && g.t > 0) {
            const size_t window_rows = static_cast<size_t>(g.h / m) * m;
            const size_t window_cols = static_cast<size_t>(g.w / m) * m;
            for_each_in_merge_order(g, m, [&](int f, int y, int x) {
                // Row of the frame-repeated block viewed as {t, hb, m, wb, m}.
                const size_t q = (f * window_rows + y) * window_cols + x;
                const float* src = cells.data() + (offset + q % cells_per_frame) * hidden;
                std::copy(src, src + hidden, out.data() + row * hidden);
                row++;
            });
        }
        offset += cells_per_frame;
    }
    return out;
}

}  // namespace velkan_vision
