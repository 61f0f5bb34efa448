"""The cross-encoder as a plain PyTorch module, weights from its GGUF file: the reranker
benchmark's eager peer, and the source of its ONNX peer.

  bench  MODEL.gguf IDS.npy TYPES.npy MASK.npy THREADS REPEATS
      prints {"ms": best of REPEATS after a warm-up, "scores": [...]} as JSON
  export MODEL.gguf IDS.npy TYPES.npy MASK.npy OUT.onnx
      writes the module, traced on that batch's shapes, as an ONNX file

Debian's torch multiplies through the system's libblas.so.3: the benchmark runs this
script with OpenBLAS first on LD_LIBRARY_PATH and OPENBLAS_NUM_THREADS set.
"""
import json
import math
import os
import sys
import time

import numpy as np
import torch
from torch import nn

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "rerank"))
from rerank_reference import read_gguf  # noqa: E402


class Named(nn.Module):
    """A plain container, so that parameter names follow the file's tensor names."""

    def __init__(self, children):
        super().__init__()
        for name, child in children.items():
            self.add_module(name, child)


class Layer(nn.Module):
    def __init__(self, hidden, heads, intermediate, eps):
        super().__init__()
        self.heads = heads
        self.head_dim = hidden // heads
        self.attention = Named(dict(
            self=Named(dict(query=nn.Linear(hidden, hidden), key=nn.Linear(hidden, hidden),
                            value=nn.Linear(hidden, hidden))),
            output=Named(dict(dense=nn.Linear(hidden, hidden), LayerNorm=nn.LayerNorm(hidden, eps=eps)))))
        self.intermediate = Named(dict(dense=nn.Linear(hidden, intermediate)))
        self.output = Named(dict(dense=nn.Linear(intermediate, hidden), LayerNorm=nn.LayerNorm(hidden, eps=eps)))

    def forward(self, x, key_bias):
        docs, n, hidden = x.shape
        attn = self.attention

        def split(t):
            return t.view(docs, n, self.heads, self.head_dim).transpose(1, 2)

        q = split(attn.self.query(x))
        k = split(attn.self.key(x))
        v = split(attn.self.value(x))
        s = q @ k.transpose(-1, -2) / math.sqrt(self.head_dim) + key_bias
        o = (torch.softmax(s, dim=-1) @ v).transpose(1, 2).reshape(docs, n, hidden)
        x = attn.output.LayerNorm(x + attn.output.dense(o))
        h = nn.functional.gelu(self.intermediate.dense(x))  # the exact (erf) form
        return self.output.LayerNorm(x + self.output.dense(h))


class CrossEncoder(nn.Module):
    def __init__(self, keys):
        super().__init__()
        hidden = keys["rerank.hidden_size"]
        eps = keys["rerank.layer_norm_eps"]
        self.embeddings = Named(dict(
            word_embeddings=nn.Embedding(keys["rerank.vocab_size"], hidden),
            position_embeddings=nn.Embedding(keys["rerank.max_positions"], hidden),
            token_type_embeddings=nn.Embedding(keys["rerank.type_vocab_size"], hidden),
            LayerNorm=nn.LayerNorm(hidden, eps=eps)))
        self.encoder = Named(dict(layer=nn.ModuleList(
            Layer(hidden, keys["rerank.num_heads"], keys["rerank.intermediate_size"], eps)
            for _ in range(keys["rerank.num_layers"]))))
        self.pooler = Named(dict(dense=nn.Linear(hidden, hidden)))
        self.classifier = nn.Linear(hidden, 1)

    def forward(self, ids, types, mask):
        e = self.embeddings
        positions = torch.arange(ids.shape[1])
        x = e.word_embeddings(ids) + e.position_embeddings(positions) + e.token_type_embeddings(types)
        x = e.LayerNorm(x)
        # Padding keys get a large negative score, so softmax gives them no weight.
        key_bias = ((mask - 1.0) * 1e30)[:, None, None, :]
        for layer in self.encoder.layer:
            x = layer(x, key_bias)
        pooled = torch.tanh(self.pooler.dense(x[:, 0]))
        return torch.sigmoid(self.classifier(pooled)[:, 0])


def load(model_path):
    keys, tensors = read_gguf(model_path)
    model = CrossEncoder(keys)
    own = model.state_dict()
    # The file drops trailing dimensions of 1 (the classifier's); strict loading still
    # checks that every tensor of the file finds its parameter and the other way round.
    model.load_state_dict({name: torch.from_numpy(a.astype(np.float32)).reshape(own[name].shape)
                           for name, a in tensors.items()})
    return model.eval()


def main(argv):
    if len(argv) < 7 or argv[1] not in ("bench", "export"):
        raise SystemExit(__doc__)
    model = load(argv[2])
    batch = tuple(torch.from_numpy(np.load(p)) for p in argv[3:6])
    if argv[1] == "export":
        torch.onnx.export(model, batch, argv[6], input_names=["input_ids", "token_type_ids", "attention_mask"],
                          output_names=["scores"], opset_version=17)
        return
    torch.set_num_threads(int(argv[6]))
    repeats = int(argv[7]) if len(argv) > 7 else 5
    with torch.inference_mode():
        scores = model(*batch)
        best = math.inf
        for _ in range(repeats):
            t0 = time.perf_counter()
            model(*batch)
            best = min(best, time.perf_counter() - t0)
    json.dump({"ms": best * 1e3, "scores": scores.tolist()}, sys.stdout)


if __name__ == "__main__":
    main(sys.argv)
