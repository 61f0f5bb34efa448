"""The vision encoder as a plain PyTorch module, weights from its GGUF file: the vision
benchmark's eager peer, and the source of its ONNX peer.

  inputs MODEL.gguf H W OUT_DIR
      writes the encoder's inputs for an H x W patch grid (one frame) to OUT_DIR:
      pixels.npy, pos_embeds.npy, cos.npy, sin.npy (the same values the tests' reference takes)
  bench  MODEL.gguf IN_DIR THREADS REPEATS
      prints {"ms": best of REPEATS after a warm-up, "outputs": {name: [sum, sum of squares, max |x|]}}
  export MODEL.gguf IN_DIR OUT.onnx
      writes the module, traced on IN_DIR's inputs with the patch count left free, as ONNX

The position tables are inputs, as in our pipeline, where they are computed outside the graph.
Debian's torch multiplies through the system's libblas.so.3: the benchmark runs this script
with OpenBLAS first on LD_LIBRARY_PATH and OPENBLAS_NUM_THREADS set.
"""
import json
import math
import os
import sys
import time

import numpy as np
import torch
from torch import nn

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "vision"))
from gguf_numpy import decode, parse, plain  # noqa: E402
from vision_reference import interpolated_positions, rotary_tables  # noqa: E402

OUTPUTS = ["image_embeds", "deepstack_0", "deepstack_1", "deepstack_2"]


def read_gguf_f32(path):
    """Keys and float32 tensors (row-major, ggml's ne reversed), one tensor decoded at a time."""
    data = open(path, "rb").read()
    _, typed, infos, base = parse(data)
    keys = {k: plain(v["value"]) for k, v in typed.items()}
    tensors = {name: decode(data, base + off, t, int(np.prod(ne))).astype(np.float32).reshape(list(reversed(ne)))
               for name, ne, t, off in infos}
    return keys, tensors


class Attention(nn.Module):
    def __init__(self, hidden, heads):
        super().__init__()
        self.heads = heads
        self.q_proj, self.k_proj, self.v_proj = (nn.Linear(hidden, hidden) for _ in range(3))
        self.proj = nn.Linear(hidden, hidden)

    def forward(self, x, cos, sin):
        n, hidden = x.shape
        hd = hidden // self.heads

        def rotate(t):
            a, b = t[..., : hd // 2], t[..., hd // 2:]
            return t * cos + torch.cat([-b, a], dim=-1) * sin

        q = rotate(self.q_proj(x).view(n, self.heads, hd)).transpose(0, 1)
        k = rotate(self.k_proj(x).view(n, self.heads, hd)).transpose(0, 1)
        v = self.v_proj(x).view(n, self.heads, hd).transpose(0, 1)
        s = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(hd), dim=-1)
        return self.proj((s @ v).transpose(0, 1).reshape(n, hidden))


class Block(nn.Module):
    def __init__(self, hidden, heads, intermediate):
        super().__init__()
        self.norm1 = nn.LayerNorm(hidden, eps=1e-6)
        self.norm2 = nn.LayerNorm(hidden, eps=1e-6)
        self.attn = Attention(hidden, heads)
        self.mlp = nn.Module()
        self.mlp.linear_fc1 = nn.Linear(hidden, intermediate)
        self.mlp.linear_fc2 = nn.Linear(intermediate, hidden)

    def forward(self, x, cos, sin):
        x = x + self.attn(self.norm1(x), cos, sin)
        h = nn.functional.gelu(self.mlp.linear_fc1(self.norm2(x)), approximate="tanh")
        return x + self.mlp.linear_fc2(h)


class Merger(nn.Module):
    def __init__(self, hidden, unit, out, norm_after_merge):
        super().__init__()
        self.unit, self.norm_after_merge = unit, norm_after_merge
        self.norm = nn.LayerNorm(unit * hidden if norm_after_merge else hidden, eps=1e-6)
        self.linear_fc1 = nn.Linear(unit * hidden, unit * hidden)
        self.linear_fc2 = nn.Linear(unit * hidden, out)

    def forward(self, x):
        width = self.unit * x.shape[-1]
        x = self.norm(x.reshape(-1, width)) if self.norm_after_merge else self.norm(x).reshape(-1, width)
        return self.linear_fc2(nn.functional.gelu(self.linear_fc1(x), approximate="tanh"))


class VisionEncoder(nn.Module):
    def __init__(self, keys):
        super().__init__()
        hidden = keys["vision.hidden_size"]
        unit = keys["vision.spatial_merge_size"] ** 2
        out = keys["vision.out_hidden_size"]
        self.taps = list(keys["vision.deepstack_visual_indexes"])
        self.patch_embed = nn.Module()
        self.patch_embed.proj = nn.Linear(keys.get("vision.in_channels", 3) * keys["vision.temporal_patch_size"] *
                                          keys["vision.patch_size"] ** 2, hidden)
        self.blocks = nn.ModuleList(Block(hidden, keys["vision.num_heads"], keys["vision.intermediate_size"])
                                    for _ in range(keys["vision.depth"]))
        self.merger = Merger(hidden, unit, out, False)
        self.deepstack_merger_list = nn.ModuleList(Merger(hidden, unit, out, True) for _ in self.taps)

    def forward(self, pixels, pos_embeds, cos, sin):
        x = self.patch_embed.proj(pixels) + pos_embeds
        features = [None] * len(self.taps)
        for i, block in enumerate(self.blocks):
            x = block(x, cos, sin)
            if i in self.taps:
                k = self.taps.index(i)
                features[k] = self.deepstack_merger_list[k](x)
        return (self.merger(x), *features)


def load(model_path):
    keys, tensors = read_gguf_f32(model_path)
    model = VisionEncoder(keys)
    own = model.state_dict()
    tensors.pop("pos_embed.weight")  # resampled outside the module, as in the pipeline
    model.load_state_dict({name: torch.from_numpy(a).reshape(own[name].shape) for name, a in tensors.items()})
    return keys, tensors, model.eval()


def read_inputs(in_dir):
    return tuple(torch.from_numpy(np.load(os.path.join(in_dir, n + ".npy")))
                 for n in ("pixels", "pos_embeds", "cos", "sin"))


def main(argv):
    if len(argv) < 5 or argv[1] not in ("inputs", "bench", "export"):
        raise SystemExit(__doc__)
    cmd, model_path = argv[1], argv[2]
    if cmd == "inputs":
        h, w, out_dir = int(argv[3]), int(argv[4]), argv[5]
        data = open(model_path, "rb").read()
        _, typed, infos, base = parse(data)
        keys = {k: plain(v["value"]) for k, v in typed.items()}
        name, ne, t, off = next(i for i in infos if i[0] == "pos_embed.weight")
        table = decode(data, base + off, t, int(np.prod(ne))).reshape(list(reversed(ne)))
        merge = keys["vision.spatial_merge_size"]
        hd = keys["vision.hidden_size"] // keys["vision.num_heads"]
        width = keys.get("vision.in_channels", 3) * keys["vision.temporal_patch_size"] * keys["vision.patch_size"] ** 2
        n = h * w
        pixels = (np.arange(n * width) % 255).astype(np.float32).reshape(n, width) / np.float32(127.5) - 1
        cos, sin = rotary_tables([(1, h, w)], merge, hd // 2)
        np.save(os.path.join(out_dir, "pixels.npy"), pixels)
        np.save(os.path.join(out_dir, "pos_embeds.npy"),
                interpolated_positions(table, [(1, h, w)], merge).astype(np.float32))
        np.save(os.path.join(out_dir, "cos.npy"), cos.astype(np.float32))
        np.save(os.path.join(out_dir, "sin.npy"), sin.astype(np.float32))
        return
    _, _, model = load(model_path)
    inputs = read_inputs(argv[3])
    if cmd == "export":
        free = {name: {0: "patches"} for name in ("pixels", "pos_embeds", "cos", "sin")}
        free.update({name: {0: "tokens"} for name in OUTPUTS})
        torch.onnx.export(model, inputs, argv[4], input_names=["pixels", "pos_embeds", "cos", "sin"],
                          output_names=OUTPUTS, dynamic_axes=free, opset_version=17)
        return
    torch.set_num_threads(int(argv[4]))
    repeats = int(argv[5]) if len(argv) > 5 else 3
    with torch.inference_mode():
        outs = model(*inputs)
        best = math.inf
        for _ in range(repeats):
            t0 = time.perf_counter()
            model(*inputs)
            best = min(best, time.perf_counter() - t0)
    summary = {name: [float(o.double().sum()), float((o.double() ** 2).sum()), float(o.abs().max())]
               for name, o in zip(OUTPUTS, outs)}
    json.dump({"ms": best * 1e3, "outputs": summary}, sys.stdout)


if __name__ == "__main__":
    main(sys.argv)
