"""Independent reference for the vision encoder tests: reads the GGUF file itself and
computes position tables, patches and encoder outputs with numpy (float64).

Subcommands (arrays go through .npy files):
  positions TABLE.npy MERGE DIM OUT_DIR T,H,W [T,H,W ...]
  patchify IMAGE.npy PATCH MERGE TEMPORAL OUT.npy
  encoder MODEL.gguf PIXELS.npy OUT_DIR T,H,W [T,H,W ...]
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "python"))
from gguf_numpy import read_gguf  # noqa: E402


def parse_grids(args):
    return [tuple(int(v) for v in a.split(",")) for a in args]


# ---- position tables ----

def interpolated_positions(table, grids, merge):
    """Bilinear resampling of the square table to each grid, in merge-window order (float32)."""
    table = table.astype(np.float32)
    side = int(np.sqrt(table.shape[0]))
    blocks = []
    for t, h, w in grids:
        hy = np.linspace(0, side - 1, h).astype(np.float32)
        wx = np.linspace(0, side - 1, w).astype(np.float32)
        fy = np.floor(hy).astype(np.int64)
        fx = np.floor(wx).astype(np.int64)
        cy = np.minimum(fy + 1, side - 1)
        cx = np.minimum(fx + 1, side - 1)
        dh = (hy - fy.astype(np.float32))[:, None]
        dw = (wx - fx.astype(np.float32))[None, :]
        one = np.float32(1)
        corners = [(fy[:, None] * side + fx[None, :], (one - dh) * (one - dw)),
                   (fy[:, None] * side + cx[None, :], (one - dh) * dw),
                   (cy[:, None] * side + fx[None, :], dh * (one - dw)),
                   (cy[:, None] * side + cx[None, :], dh * dw)]
        total = None
        for idx, wgt in corners:
            part = table[np.clip(idx.reshape(-1), 0, table.shape[0] - 1)] * wgt.reshape(-1, 1).astype(np.float32)
            total = part if total is None else total + part
        frames = np.tile(total, (t, 1))
        hb, wb = h // merge, w // merge
        frames = frames.reshape(t, hb, merge, wb, merge, -1).transpose(0, 1, 3, 2, 4, 5)
        blocks.append(frames.reshape(-1, table.shape[1]))
    return np.concatenate(blocks, axis=0)


def window_positions(grids, merge):
    """(row, column) of every patch in merge-window order."""
    out = []
    for t, h, w in grids:
        ys, xs = np.meshgrid(np.arange(h), np.arange(w), indexing="ij")
        def order(a):
            return a.reshape(h // merge, merge, w // merge, merge).transpose(0, 2, 1, 3).reshape(-1)
        pairs = np.stack([order(ys), order(xs)], axis=1)
        out.append(np.tile(pairs, (t, 1)))
    return np.concatenate(out, axis=0)


def rotary_tables(grids, merge, dim, dtype=np.float32):
    """cos and sin {N, 1, 2 * dim}: [row angles, column angles] twice."""
    inv_freq = 1.0 / (10000.0 ** (np.arange(0, dim, 2, dtype=dtype) / dtype(dim)))
    pairs = window_positions(grids, merge).astype(dtype)
    angles = np.concatenate([pairs[:, :1] * inv_freq[None, :], pairs[:, 1:] * inv_freq[None, :]], axis=1)
    full = np.concatenate([angles, angles], axis=1).astype(dtype)
    return np.cos(full)[:, None, :], np.sin(full)[:, None, :]


# ---- patches ----

def patchify(image, patch, merge, temporal):
    """{H, W, 3} uint8 -> {patches, 3 * temporal * patch^2}, merge-window rows."""
    x = (image.astype(np.float64) / 255.0 - 0.5) / 0.5
    x = np.repeat(x.transpose(2, 0, 1)[None], temporal, axis=0)  # {T, C, H, W}
    gh, gw = image.shape[0] // patch, image.shape[1] // patch
    x = x.reshape(1, temporal, 3, gh // merge, merge, patch, gw // merge, merge, patch)
    x = x.transpose(0, 3, 6, 4, 7, 2, 1, 5, 8)
    return x.reshape(gh * gw, 3 * temporal * patch * patch)


# ---- encoder ----

def encoder(keys, W, pixels, grids):
    depth = keys["vision.depth"]
    heads = keys["vision.num_heads"]
    hidden = keys["vision.hidden_size"]
    merge = keys["vision.spatial_merge_size"]
    taps = list(keys["vision.deepstack_visual_indexes"])
    hd = hidden // heads

    def linear(x, p):
        return x @ W[p + ".weight"].T + W[p + ".bias"]

    def norm(x, p):
        mean = x.mean(axis=-1, keepdims=True)
        var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
        return (x - mean) / np.sqrt(var + 1e-6) * W[p + ".weight"] + W[p + ".bias"]

    def gelu(x):
        return 0.5 * x * (1.0 + np.tanh(np.sqrt(2.0 / np.pi) * (x + 0.044715 * x ** 3)))

    def softmax(s):
        e = np.exp(s - s.max(axis=-1, keepdims=True))
        return e / e.sum(axis=-1, keepdims=True)

    def merger(x, p, norm_first):
        if norm_first:
            x = norm(x, p + ".norm").reshape(-1, merge * merge * hidden)
        else:
            x = norm(x.reshape(-1, merge * merge * hidden), p + ".norm")
        return linear(gelu(linear(x, p + ".linear_fc1")), p + ".linear_fc2")

    x = linear(pixels.astype(np.float64), "patch_embed.proj")
    x = x + interpolated_positions(W["pos_embed.weight"], grids, merge).astype(np.float64)
    cos, sin = rotary_tables(grids, merge, hd // 2, np.float64)  # {N, 1, hd}

    def rotate(v):
        a, b = v[..., : hd // 2], v[..., hd // 2:]
        return v * cos + np.concatenate([-b, a], axis=-1) * sin

    n = x.shape[0]
    features = {}
    for i in range(depth):
        p = "blocks.%d" % i
        h = norm(x, p + ".norm1")
        q = rotate(linear(h, p + ".attn.q_proj").reshape(n, heads, hd))
        k = rotate(linear(h, p + ".attn.k_proj").reshape(n, heads, hd))
        v = linear(h, p + ".attn.v_proj").reshape(n, heads, hd)
        scores = np.einsum("qhd,khd->hqk", q, k) / np.sqrt(hd)
        o = np.einsum("hqk,khd->qhd", softmax(scores), v).reshape(n, hidden)
        x = x + linear(o, p + ".attn.proj")
        x = x + linear(gelu(linear(norm(x, p + ".norm2"), p + ".mlp.linear_fc1")), p + ".mlp.linear_fc2")
        if i in taps:
            k_pos = taps.index(i)
            features[k_pos] = merger(x, "deepstack_merger_list.%d" % k_pos, False)
    out = merger(x, "merger", True)
    return out, [features[k] for k in range(len(taps))]


def main(argv):
    cmd = argv[1]
    if cmd == "positions":
        table = np.load(argv[2])
        merge, dim, out_dir = int(argv[3]), int(argv[4]), argv[5]
        grids = parse_grids(argv[6:])
        np.save(os.path.join(out_dir, "pos_embeds.npy"), interpolated_positions(table, grids, merge))
        cos, sin = rotary_tables(grids, merge, dim)
        np.save(os.path.join(out_dir, "cos.npy"), cos)
        np.save(os.path.join(out_dir, "sin.npy"), sin)
    elif cmd == "patchify":
        image = np.load(argv[2])
        patch, merge, temporal = int(argv[3]), int(argv[4]), int(argv[5])
        np.save(argv[6], patchify(image, patch, merge, temporal).astype(np.float32))
    elif cmd == "encoder":
        keys, W = read_gguf(argv[2])
        pixels = np.load(argv[3])
        out_dir = argv[4]
        out, feats = encoder(keys, W, pixels, parse_grids(argv[5:]))
        np.save(os.path.join(out_dir, "image_embeds.npy"), out.astype(np.float32))
        for k, f in enumerate(feats):
            np.save(os.path.join(out_dir, "deepstack_%d.npy" % k), f.astype(np.float32))
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
