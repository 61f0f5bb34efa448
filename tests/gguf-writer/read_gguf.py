"""Reads a GGUF file with numpy alone and prints its keys and tensors as JSON."""
import json
import struct
import sys

import numpy as np

SCALARS = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q", 12: "<d"}
TYPE_NAMES = {0: "u8", 1: "i8", 2: "u16", 3: "i16", 4: "u32", 5: "i32", 6: "f32", 7: "bool", 8: "str",
              9: "arr", 10: "u64", 11: "i64", 12: "f64"}
TENSOR_DTYPES = {0: np.float32, 1: np.float16, 26: np.int32, 24: np.int8, 25: np.int16}


class Reader:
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


def main(path):
    with open(path, "rb") as f:
        data = f.read()
    r = Reader(data)
    assert data[:4] == b"GGUF", "bad magic"
    r.pos = 4
    version = r.take("<I")
    n_tensors = r.take("<Q")
    n_kv = r.take("<Q")
    keys = {}
    for _ in range(n_kv):
        k = r.string()
        t = r.take("<I")
        keys[k] = {"type": TYPE_NAMES[t], "value": r.value(t)}
    infos = []
    for _ in range(n_tensors):
        name = r.string()
        nd = r.take("<I")
        ne = [r.take("<Q") for _ in range(nd)]
        t = r.take("<I")
        off = r.take("<Q")
        infos.append((name, ne, t, off))
    align = keys.get("general.alignment", {"value": 32})["value"]
    base = (r.pos + align - 1) // align * align
    tensors = {}
    for name, ne, t, off in infos:
        dtype = TENSOR_DTYPES[t]
        n = int(np.prod(ne))
        arr = np.frombuffer(data, dtype=dtype, count=n, offset=base + off)
        # ggml ne order is the reverse of a row-major shape
        arr = arr.reshape(list(reversed(ne)))
        tensors[name] = {"ne": ne, "type": t, "values": arr.astype(np.float64).ravel().tolist()}
    json.dump({"version": version, "keys": keys, "tensors": tensors}, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1])
