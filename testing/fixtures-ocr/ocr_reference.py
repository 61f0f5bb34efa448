#!/usr/bin/python3
"""Independent torch implementation of the OCR detector and recognizer.

Reads the weights by name from a GGUF file and evaluates a whole network or one of its
parts on a raw little-endian float32 input. Shapes are given in torch order (N, C, H, W)
for maps and (N, T, C) for token sequences.

    ocr_reference.py eval GGUF PART IN_SHAPE IN_FILE OUT_FILE
    ocr_reference.py bench GGUF det|rec N,C,H,W REPEATS   (prints the best time in ms)

PART is one of: det, rec, rep:PREFIX:K:STRIDE, se:PREFIX, rse:PREFIX:SHORTCUT, neck, head,
block:PREFIX, encoder. STRIDE is 1, 2 or W_H for a pair. The neck takes four inputs: IN_SHAPE
and IN_FILE are then ';'-separated lists.
"""
import struct
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

torch.set_grad_enabled(False)


# ---------------------------------------------------------------- GGUF reading

def read_gguf(path):
    data = open(path, "rb").read()
    pos = 0

    def take(fmt):
        nonlocal pos
        vals = struct.unpack_from("<" + fmt, data, pos)
        pos += struct.calcsize("<" + fmt)
        return vals[0] if len(vals) == 1 else vals

    def string():
        nonlocal pos
        n = take("Q")
        s = data[pos:pos + n].decode("utf-8")
        pos += n
        return s

    scalar = {0: "B", 1: "b", 2: "H", 3: "h", 4: "I", 5: "i", 6: "f", 7: "?", 10: "Q", 11: "q", 12: "d"}

    def value(t):
        if t in scalar:
            return take(scalar[t])
        if t == 8:
            return string()
        if t == 9:
            inner, n = take("I"), take("Q")
            return [value(inner) for _ in range(n)]
        raise ValueError("unknown GGUF value type %d" % t)

    assert data[:4] == b"GGUF", "not a GGUF file"
    pos = 4
    take("I")  # version
    n_tensors, n_kv = take("Q"), take("Q")
    alignment = 32
    for _ in range(n_kv):
        key = string()
        v = value(take("I"))
        if key == "general.alignment":
            alignment = v
    infos = []
    for _ in range(n_tensors):
        name = string()
        n_dims = take("I")
        ne = [take("Q") for _ in range(n_dims)]
        ttype, offset = take("I"), take("Q")
        infos.append((name, ne, ttype, offset))
    base = (pos + alignment - 1) // alignment * alignment
    tensors = {}
    for name, ne, ttype, offset in infos:
        count = int(np.prod(ne))
        dtype = {0: np.float32, 1: np.float16}[ttype]
        arr = np.frombuffer(data, dtype=dtype, count=count, offset=base + offset)
        tensors[name] = torch.from_numpy(arr.astype(np.float32).reshape(list(reversed(ne))).copy())
    return tensors


class Weights:
    def __init__(self, tensors):
        self.t = tensors

    def __call__(self, *parts):
        return self.t[".".join(parts)]

    def has(self, *parts):
        return ".".join(parts) in self.t


# ---------------------------------------------------------------- layers

EPS = 1e-5


def bn(w, p, x):
    shape = (1, -1, 1, 1)
    return (x - w(p, "running_mean").view(shape)) / torch.sqrt(w(p, "running_var").view(shape) + EPS) \
        * w(p, "weight").view(shape) + w(p, "bias").view(shape)


def conv(w, p, x, stride=(1, 1), groups=1, bias=False):
    weight = w(p, "weight")
    kh, kw = weight.shape[2], weight.shape[3]
    return F.conv2d(x, weight, w(p, "bias") if bias else None, stride=stride, padding=(kh // 2, kw // 2),
                    groups=groups)


def affine(w, p, x):
    return x * w(p, "scale") + w(p, "bias")


def rep_layer(w, p, x, k, stride, depthwise):
    """stride: 1, 2 or a (width, height) pair."""
    s = (stride, stride) if isinstance(stride, int) else (stride[1], stride[0])
    groups = x.shape[1] if depthwise else 1
    y = sum(bn(w, "%s.conv_kxk.%d.bn" % (p, j), conv(w, "%s.conv_kxk.%d.conv" % (p, j), x, s, groups))
            for j in range(4))
    if w.has(p, "identity", "weight"):
        y = y + bn(w, p + ".identity", x)
    if k > 1:
        y = y + bn(w, p + ".conv_1x1.bn", conv(w, p + ".conv_1x1.conv", x, s, groups))
    y = affine(w, p + ".lab", y)
    if stride == 2:
        return y
    return affine(w, p + ".act.lab", F.hardswish(y))


def se_layer(w, p, x):
    a = F.adaptive_avg_pool2d(x, 1)
    a = conv(w, p + ".conv2", F.relu(conv(w, p + ".conv1", a, bias=True)), bias=True)
    return x * F.hardsigmoid(a)


DET_ROWS = [
    [(3, 1)],
    [(3, 2), (3, 1)],
    [(3, 2), (3, 1)],
    [(3, 2)] + [(5, 1)] * 4,
    [(5, 2), (5, 1), (5, 1), (5, 1)],
]
REC_ROWS = [
    [(3, 1)],
    [(3, 1), (3, 1)],
    [(3, (1, 2)), (3, 1)],
    [(3, (2, 1))] + [(5, 1)] * 4,
    [(5, (1, 2)), (5, 1), (5, (1, 2)), (5, 1)],
]


def backbone(w, x, det):
    x = bn(w, "backbone.conv1.bn", conv(w, "backbone.conv1.conv", x, (2, 2)))
    outs = []
    for s, rows in enumerate(DET_ROWS if det else REC_ROWS):
        for i, (k, stride) in enumerate(rows):
            b = "backbone.blocks%d.%d" % (s + 2, i)
            x = rep_layer(w, b + ".dw_conv", x, k, stride, True)
            if w.has(b, "se", "conv1", "weight"):
                x = se_layer(w, b + ".se", x)
            x = rep_layer(w, b + ".pw_conv", x, 1, 1, False)
        if s > 0:
            outs.append(x)
    if det:
        return [conv(w, "backbone.layer_list.%d" % i, o, bias=True) for i, o in enumerate(outs)]
    return F.avg_pool2d(x, kernel_size=(3, 2), stride=(3, 2))


def rse_layer(w, p, x, shortcut=True):
    t = conv(w, p + ".in_conv", x)
    a = F.adaptive_avg_pool2d(t, 1)
    a = conv(w, p + ".se_block.conv2", F.relu(conv(w, p + ".se_block.conv1", a, bias=True)), bias=True)
    s = t * F.hardsigmoid(torch.tensor(1.2, dtype=torch.float32) * a)
    return t + s if shortcut else s


def up(x, f):
    return F.interpolate(x, scale_factor=f, mode="nearest")


def neck(w, c2, c3, c4, c5):
    in5 = rse_layer(w, "neck.ins_conv.3", c5)
    in4 = rse_layer(w, "neck.ins_conv.2", c4)
    in3 = rse_layer(w, "neck.ins_conv.1", c3)
    in2 = rse_layer(w, "neck.ins_conv.0", c2)
    out4 = in4 + up(in5, 2)
    out3 = in3 + up(out4, 2)
    out2 = in2 + up(out3, 2)
    p5 = up(rse_layer(w, "neck.inp_conv.3", in5), 8)
    p4 = up(rse_layer(w, "neck.inp_conv.2", out4), 4)
    p3 = up(rse_layer(w, "neck.inp_conv.1", out3), 2)
    p2 = rse_layer(w, "neck.inp_conv.0", out2)
    return torch.cat([p5, p4, p3, p2], dim=1)


def head(w, x):
    p = "head.binarize"
    x = F.relu(bn(w, p + ".conv_bn1", conv(w, p + ".conv1", x)))
    x = F.relu(bn(w, p + ".conv_bn2", F.conv_transpose2d(x, w(p, "conv2.weight"), w(p, "conv2.bias"), stride=2)))
    return torch.sigmoid(F.conv_transpose2d(x, w(p, "conv3.weight"), w(p, "conv3.bias"), stride=2))


def detector(w, x):
    return head(w, neck(w, *backbone(w, x, True)))


def swish(x):
    return x * torch.sigmoid(x)


def conv_bn_swish(w, p, x):
    return swish(bn(w, p + ".norm", conv(w, p + ".conv", x)))


def linear(w, p, x):
    return F.linear(x, w(p, "weight"), w(p, "bias"))


def layer_norm(w, p, x, eps):
    return F.layer_norm(x, (x.shape[-1],), w(p, "weight"), w(p, "bias"), eps)


def svtr_block(w, p, x, heads=8):
    def attention(t):
        n, T, d = t.shape
        qkv = linear(w, p + ".mixer.qkv", t).reshape(n, T, 3, heads, d // heads).permute(2, 0, 3, 1, 4)
        q, k, v = qkv[0], qkv[1], qkv[2]
        a = torch.softmax(q @ k.transpose(-2, -1) / np.sqrt(d // heads), dim=-1)
        return linear(w, p + ".mixer.proj", (a @ v).transpose(1, 2).reshape(n, T, d))

    h = x + attention(layer_norm(w, p + ".norm1", x, 1e-5))
    m = linear(w, p + ".mlp.fc2", swish(linear(w, p + ".mlp.fc1", layer_norm(w, p + ".norm2", h, 1e-5))))
    return h + m


def encoder(w, x):
    e = "head.ctc_encoder.encoder"
    z = conv_bn_swish(w, e + ".conv2", conv_bn_swish(w, e + ".conv1", x))
    n, c, h, wd = z.shape
    t = z.flatten(2).transpose(1, 2)  # (N, H*W, C)
    i = 0
    while w.has(e, "svtr_block", str(i), "norm1", "weight"):
        t = svtr_block(w, "%s.svtr_block.%d" % (e, i), t)
        i += 1
    t = layer_norm(w, e + ".norm", t, 1e-6)
    m = t.transpose(1, 2).reshape(n, c, h, wd)
    m = conv_bn_swish(w, e + ".conv3", m)
    z = conv_bn_swish(w, e + ".conv4", torch.cat([x, m], dim=1))
    return conv_bn_swish(w, e + ".conv1x1", z)


def recognizer(w, x):
    z = encoder(w, backbone(w, x, False))
    seq = z.squeeze(2).transpose(1, 2)  # (N, W, C)
    return torch.softmax(linear(w, "head.ctc_head.fc", seq), dim=-1)


# ---------------------------------------------------------------- command line

def parse_stride(s):
    if "_" in s:
        a, b = s.split("_")
        return (int(a), int(b))
    return int(s)


def evaluate(w, part, inputs):
    kind, _, rest = part.partition(":")
    args = rest.split(":") if rest else []
    if kind == "det":
        return detector(w, inputs[0])
    if kind == "rec":
        return recognizer(w, inputs[0])
    if kind == "rep":
        prefix, k, stride = args
        return rep_layer(w, prefix, inputs[0], int(k), parse_stride(stride), prefix.endswith("dw_conv"))
    if kind == "se":
        return se_layer(w, args[0], inputs[0])
    if kind == "rse":
        return rse_layer(w, args[0], inputs[0], args[1] == "1")
    if kind == "neck":
        return neck(w, *inputs)
    if kind == "head":
        return head(w, inputs[0])
    if kind == "block":
        return svtr_block(w, args[0], inputs[0])
    if kind == "encoder":
        return encoder(w, inputs[0])
    raise ValueError("unknown part " + part)


def main():
    if sys.argv[1] == "eval":
        _, _, path, part, shapes, files, out = sys.argv
        w = Weights(read_gguf(path))
        inputs = []
        for shape, f in zip(shapes.split(";"), files.split(";")):
            dims = [int(d) for d in shape.split(",")]
            inputs.append(torch.from_numpy(np.fromfile(f, dtype="<f4").reshape(dims)))
        y = evaluate(w, part, inputs)
        y.numpy().astype("<f4").tofile(out)
        print(",".join(str(d) for d in y.shape))
    elif sys.argv[1] == "bench":
        _, _, path, net, shape, repeats = sys.argv
        torch.set_num_threads(4)
        w = Weights(read_gguf(path))
        dims = [int(d) for d in shape.split(",")]
        x = torch.from_numpy(np.random.default_rng(0).uniform(-1, 1, dims).astype(np.float32))
        fn = detector if net == "det" else recognizer
        fn(w, x)
        best = float("inf")
        for _ in range(int(repeats)):
            t0 = time.perf_counter()
            fn(w, x)
            best = min(best, time.perf_counter() - t0)
        print("%.3f" % (best * 1000.0))


if __name__ == "__main__":
    main()
