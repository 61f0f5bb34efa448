"""Independent reference for the reranker tests: reads the cross-encoder GGUF file itself
and computes logits and scores with numpy (float64).

  score MODEL.gguf IDS.npy TYPES.npy MASK.npy OUT_DIR
      writes OUT_DIR/logits.npy and OUT_DIR/scores.npy (float64, one per row)
  ablate MODEL.gguf IDS.npy TYPES.npy MASK.npy OUT_DIR PART...
      writes OUT_DIR/ablated.npy {parts, rows}: the scores with each PART left out

A PART shows that a fixture makes that piece of the network matter: "mask" (padding is
attended to), "bias:NAME" (that bias is zero), "norm:NAME" (that LayerNorm is skipped).
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "python"))
from gguf_numpy import read_gguf  # noqa: E402


def forward(keys, W, ids, types, mask, without):
    layers = keys["rerank.num_layers"]
    heads = keys["rerank.num_heads"]
    hidden = keys["rerank.hidden_size"]
    eps = keys["rerank.layer_norm_eps"]
    hd = hidden // heads
    docs, n = ids.shape
    erf = np.vectorize(math.erf)

    def linear(x, p):
        w = W[p + ".weight"].reshape(-1, x.shape[-1])
        b = 0.0 if "bias:" + p + ".bias" in without else W[p + ".bias"]
        return x @ w.T + b

    def norm(x, p):
        if "norm:" + p in without:
            return x
        mean = x.mean(axis=-1, keepdims=True)
        var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
        b = 0.0 if "bias:" + p + ".bias" in without else W[p + ".bias"]
        return (x - mean) / np.sqrt(var + eps) * W[p + ".weight"] + b

    def gelu(x):
        return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))

    def softmax(s):
        e = np.exp(s - s.max(axis=-1, keepdims=True))
        return e / e.sum(axis=-1, keepdims=True)

    x = W["embeddings.word_embeddings.weight"][ids]
    x = x + W["embeddings.position_embeddings.weight"][np.arange(n)][None, :, :]
    x = x + W["embeddings.token_type_embeddings.weight"][types]
    x = norm(x, "embeddings.LayerNorm")
    if "mask" in without:
        key_bias = np.zeros((docs, 1, 1, n))
    else:
        key_bias = np.where(mask > 0, 0.0, -np.inf)[:, None, None, :]
    for i in range(layers):
        p = "encoder.layer.%d" % i
        q = linear(x, p + ".attention.self.query").reshape(docs, n, heads, hd)
        k = linear(x, p + ".attention.self.key").reshape(docs, n, heads, hd)
        v = linear(x, p + ".attention.self.value").reshape(docs, n, heads, hd)
        s = np.einsum("bqhd,bkhd->bhqk", q, k) / math.sqrt(hd) + key_bias
        o = np.einsum("bhqk,bkhd->bqhd", softmax(s), v).reshape(docs, n, hidden)
        x = norm(x + linear(o, p + ".attention.output.dense"), p + ".attention.output.LayerNorm")
        h = gelu(linear(x, p + ".intermediate.dense"))
        x = norm(x + linear(h, p + ".output.dense"), p + ".output.LayerNorm")
    pooled = np.tanh(linear(x[:, 0, :], "pooler.dense"))
    return linear(pooled, "classifier")[:, 0]


def scores_of(logits):
    return 1.0 / (1.0 + np.exp(-logits))


def main(argv):
    if len(argv) < 7 or argv[1] not in ("score", "ablate"):
        raise SystemExit(__doc__)
    keys, W = read_gguf(argv[2])
    ids, types, mask = np.load(argv[3]).astype(np.int64), np.load(argv[4]).astype(np.int64), np.load(argv[5])
    out_dir = argv[6]
    if argv[1] == "score":
        logits = forward(keys, W, ids, types, mask, set())
        np.save(out_dir + "/logits.npy", logits)
        np.save(out_dir + "/scores.npy", scores_of(logits))
    else:
        parts = argv[7:]
        known = {"mask"} | {"bias:" + n for n in W if n.endswith(".bias")} | \
                {"norm:" + n[:-len(".weight")] for n in W if "LayerNorm" in n}
        for part in parts:
            if part not in known:
                raise SystemExit("unknown part " + part)
        ablated = [scores_of(forward(keys, W, ids, types, mask, {part})) for part in parts]
        np.save(out_dir + "/ablated.npy", np.array(ablated))


if __name__ == "__main__":
    main(sys.argv)
