"""numpy's side of the prefix-file tests: reads saved files, writes files to load.

Raw cache dumps hold, per layer, the key cache (rows x width F16 bits, one position per
row) then the value cache (width x rows: one run of positions per feature).

  saved  FILE RAW LAYERS ROWS WIDTH N     check a saved file against the cache it came from
  loaded FILE BEFORE AFTER LAYERS ROWS WIDTH N
                                          check what loading N tokens of FILE changed
  write  FILE LAYERS TOKENS WIDTH SEED [VERSION]
                                          write random F16 bits (.npy version 1.0 or 2.0)
  bad    FILE KIND LAYERS TOKENS WIDTH CONTEXT
                                          write a file the decoder must refuse
  shape  FILE                             print the array's shape
"""
import sys

import numpy as np


def fail(message):
    print(message)
    sys.exit(1)


def raw_layers(path, layers, rows, width):
    raw = np.fromfile(path, dtype="<u2")
    if raw.size != layers * 2 * rows * width:
        fail(f"raw dump of {raw.size} values, expected {layers * 2 * rows * width}")
    per = rows * width
    keys = [raw[(2 * j) * per:(2 * j + 1) * per].reshape(rows, width) for j in range(layers)]
    values = [raw[(2 * j + 1) * per:(2 * j + 2) * per].reshape(width, rows) for j in range(layers)]
    return keys, values


def saved(path, raw, layers, rows, width, n):
    with open(path, "rb") as f:
        version = np.lib.format.read_magic(f)
        if version != (1, 0):
            fail(f"version {version}")
        shape, fortran, dtype = np.lib.format.read_array_header_1_0(f)
    if dtype != np.dtype("<u2") or fortran:
        fail(f"dtype {dtype} fortran {fortran}")
    if shape != (2 * layers, n, width):
        fail(f"shape {shape}")
    a = np.load(path)
    keys, values = raw_layers(raw, layers, rows, width)
    for j in range(layers):
        if not np.array_equal(a[2 * j], keys[j][:n]):
            fail(f"keys of layer {j} differ")
        # Values stay transposed: the entry's flat element f * n + p is position p, feature f.
        if not np.array_equal(a[2 * j + 1].reshape(-1).reshape(width, n), values[j][:, :n]):
            fail(f"values of layer {j} differ")
    print("ok")


def loaded(path, before, after, layers, rows, width, n):
    a = np.load(path)
    tokens = a.shape[1]
    k0, v0 = raw_layers(before, layers, rows, width)
    k1, v1 = raw_layers(after, layers, rows, width)
    for j in range(layers):
        if not np.array_equal(k1[j][:n], a[2 * j][:n]):
            fail(f"loaded keys of layer {j} differ")
        if not np.array_equal(k1[j][n:], k0[j][n:]):
            fail(f"keys of layer {j} past {n} changed")
        file_values = a[2 * j + 1].reshape(-1).reshape(width, tokens)
        if not np.array_equal(v1[j][:, :n], file_values[:, :n]):
            fail(f"loaded values of layer {j} differ")
        if not np.array_equal(v1[j][:, n:], v0[j][:, n:]):
            fail(f"values of layer {j} past {n} changed")
    print("ok")


def write(path, layers, tokens, width, seed, version=(1, 0)):
    rng = np.random.default_rng(seed)
    values = rng.standard_normal((2 * layers, tokens, width)).astype(np.float16).view("<u2")
    with open(path, "wb") as f:
        np.lib.format.write_array(f, values, version=version)
    print("ok")


def bad(path, kind, layers, tokens, width, context):
    shape = (2 * layers, tokens, width)
    version = (1, 0)
    if kind == "entries":
        a = np.zeros((2 * layers + 2, tokens, width), "<u2")
    elif kind == "width":
        a = np.zeros((2 * layers, tokens, width + 1), "<u2")
    elif kind == "tokens":
        a = np.zeros((2 * layers, context + 1, width), "<u2")
    elif kind == "no_tokens":
        a = np.zeros((2 * layers, 0, width), "<u2")
    elif kind == "flat":
        a = np.zeros((2 * layers, tokens * width), "<u2")
    elif kind == "f2":
        a = np.zeros(shape, np.float16)
    elif kind == "i2":
        a = np.zeros(shape, "<i2")
    elif kind == "big_endian":
        a = np.zeros(shape, ">u2")
    elif kind == "fortran":
        a = np.asfortranarray(np.arange(np.prod(shape)).reshape(shape).astype("<u2"))
    elif kind == "version3":
        a = np.zeros(shape, "<u2")
        version = (3, 0)
    else:
        fail(f"unknown kind {kind}")
    with open(path, "wb") as f:
        np.lib.format.write_array(f, a, version=version)
    print("ok")


def main(argv):
    mode = argv[1]
    if mode == "saved":
        saved(argv[2], argv[3], *map(int, argv[4:8]))
    elif mode == "loaded":
        loaded(argv[2], argv[3], argv[4], *map(int, argv[5:9]))
    elif mode == "write":
        version = (int(argv[7]), 0) if len(argv) > 7 else (1, 0)
        write(argv[2], *map(int, argv[3:7]), version=version)
    elif mode == "bad":
        bad(argv[2], argv[3], *map(int, argv[4:8]))
    elif mode == "shape":
        print(tuple(np.load(argv[2]).shape))
    else:
        fail(f"unknown mode {mode}")


if __name__ == "__main__":
    main(sys.argv)
