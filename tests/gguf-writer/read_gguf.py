"""Reads a GGUF file with numpy alone and prints its keys and tensors as JSON."""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "python"))
from gguf_numpy import decode, parse  # noqa: E402


def main(path):
    with open(path, "rb") as f:
        data = f.read()
    version, keys, infos, base = parse(data)
    tensors = {}
    for name, ne, t, off in infos:
        values = decode(data, base + off, t, int(np.prod(ne)))
        tensors[name] = {"ne": ne, "type": t, "values": values.ravel().tolist()}
    json.dump({"version": version, "keys": keys, "tensors": tensors}, sys.stdout)

if __name__ == "__main__":
    main(sys.argv[1])
