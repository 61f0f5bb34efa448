#!/usr/bin/python3
"""The OCR networks as PyTorch modules over the tests' independent reference, weights from
their GGUF files: the OCR benchmark's eager peer, the source of its ONNX peer, and its
float64 yardstick.

  bench  GGUF det|rec IN.npy OUT.npy THREADS REPEATS
      prints {"ms": best of REPEATS after a warm-up, "blas": the BLAS library torch loaded}
  export GGUF det|rec IN.npy OUT.onnx
      writes the module, traced on that input's shape, as an ONNX file
  eval64 GGUF det|rec IN.npy OUT.npy
      the same network in float64: what float32 engines are measured against

Every batch norm is one BatchNormalization op in the export, as a deployed graph has it, so
that ONNX Runtime folds it into the convolution before it. Debian's torch multiplies through
the system's libblas.so.3: the benchmark runs this script with OpenBLAS first on
LD_LIBRARY_PATH and OPENBLAS_NUM_THREADS set.
"""
import json
import math
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "fixtures-ocr"))
import ocr_reference as ref  # noqa: E402

torch.set_grad_enabled(False)


def batch_norm(w, p, x):
    return F.batch_norm(x, w(p, "running_mean"), w(p, "running_var"), w(p, "weight"), w(p, "bias"), False, 0.0,
                        ref.EPS)


# The reference spells a batch norm out in elementwise steps; one op is what a deployment exports.
ref.bn = batch_norm


class Network(torch.nn.Module):
    def __init__(self, gguf, net, dtype=torch.float32):
        super().__init__()
        tensors = {k: v.to(dtype) for k, v in ref.read_gguf(gguf).items()}
        self.w = ref.Weights(tensors)
        self.fn = ref.detector if net == "det" else ref.recognizer

    def forward(self, x):
        return self.fn(self.w, x)


def blas_library():
    """The BLAS shared object this process has mapped (after a product has run)."""
    torch.ones(64, 64) @ torch.ones(64, 64)
    with open("/proc/self/maps") as f:
        libs = {line.split()[-1] for line in f if "blas" in line.lower() and ".so" in line}
    return ", ".join(sorted(libs)) or "none mapped"


def main(argv):
    if len(argv) < 6 or argv[1] not in ("bench", "export", "eval64"):
        raise SystemExit(__doc__)
    cmd, gguf, net, inp, out = argv[1:6]
    x = torch.from_numpy(np.load(inp))
    if cmd == "export":
        torch.onnx.export(Network(gguf, net), (x,), out, input_names=["input"], output_names=["output"],
                          opset_version=17)
        return
    if cmd == "eval64":
        np.save(out, Network(gguf, net, torch.float64)(x.double()).numpy())
        return
    torch.set_num_threads(int(argv[6]))
    repeats = int(argv[7]) if len(argv) > 7 else 5
    model = Network(gguf, net)
    with torch.inference_mode():
        y = model(x)
        best = math.inf
        for _ in range(repeats):
            t0 = time.perf_counter()
            model(x)
            best = min(best, time.perf_counter() - t0)
    np.save(out, y.numpy())
    json.dump({"ms": best * 1e3, "blas": blas_library()}, sys.stdout)


if __name__ == "__main__":
    main(sys.argv)
