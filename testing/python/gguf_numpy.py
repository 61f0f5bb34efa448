"""GGUF files read with numpy alone: the tests' independent reader, shared by the reference
scripts and the benchmarks' peers."""
import struct

import numpy as np

SCALARS = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q", 12: "<d"}
TYPE_NAMES = {0: "u8", 1: "i8", 2: "u16", 3: "i16", 4: "u32", 5: "i32", 6: "f32", 7: "bool", 8: "str",
              9: "arr", 10: "u64", 11: "i64", 12: "f64"}
F32, F16, Q8_0, I8, I16, I32 = 0, 1, 8, 24, 25, 26
PLAIN_DTYPES = {F32: "<f4", F16: "<f2", I8: "i1", I16: "<i2", I32: "<i4"}


class _Cursor:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, fmt):
        v = struct.unpack_from(fmt, self.data, self.pos)[0]
        self.pos += struct.calcsize(fmt)
        return v

    def string(self):
        n = self.take("<Q")
        s = self.data[self.pos:self.pos + n].decode("utf-8")
        self.pos += n
        return s

    def value(self, t):
        if t == 8:
            return self.string()
        if t == 9:
            it = self.take("<I")
            n = self.take("<Q")
            return {"type": TYPE_NAMES[it], "items": [self.value(it) for _ in range(n)]}
        return self.take(SCALARS[t])


def parse(data):
    """Version, keys {name: {"type", "value"}} (arrays as {"type", "items"}), tensor infos
    [(name, ne, type, offset)] and the data section's start."""
    c = _Cursor(data)
    assert data[:4] == b"GGUF", "bad magic"
    c.pos = 4
    version = c.take("<I")
    n_tensors = c.take("<Q")
    n_kv = c.take("<Q")
    keys = {}
    for _ in range(n_kv):
        k = c.string()
        t = c.take("<I")
        keys[k] = {"type": TYPE_NAMES[t], "value": c.value(t)}
    infos = []
    for _ in range(n_tensors):
        name = c.string()
        nd = c.take("<I")
        ne = [c.take("<Q") for _ in range(nd)]
        infos.append((name, ne, c.take("<I"), c.take("<Q")))
    align = keys.get("general.alignment", {"value": 32})["value"]
    return version, keys, infos, (c.pos + align - 1) // align * align


def decode(data, offset, ttype, count):
    """`count` values of a tensor as float64."""
    if ttype in PLAIN_DTYPES:
        return np.frombuffer(data, dtype=PLAIN_DTYPES[ttype], count=count, offset=offset).astype(np.float64)
    if ttype == Q8_0:
        # blocks of 32: an f16 scale, then 32 signed bytes
        blocks = np.frombuffer(data, dtype=np.dtype([("d", "<f2"), ("q", "i1", 32)]), count=count // 32,
                               offset=offset)
        return (blocks["d"].astype(np.float64)[:, None] * blocks["q"].astype(np.float64)).reshape(-1)
    raise SystemExit("unsupported tensor type %d" % ttype)


def plain(value):
    return [plain(v) for v in value["items"]] if isinstance(value, dict) else value


def read_gguf(path):
    """Keys as plain values and tensors as float64 arrays in row-major shape (ggml's ne reversed)."""
    data = open(path, "rb").read()
    _, typed, infos, base = parse(data)
    keys = {k: plain(v["value"]) for k, v in typed.items()}
    tensors = {}
    for name, ne, ttype, offset in infos:
        tensors[name] = decode(data, base + offset, ttype, int(np.prod(ne))).reshape(list(reversed(ne)))
    return keys, tensors
