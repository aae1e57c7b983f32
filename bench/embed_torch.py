#!/usr/bin/python3
"""PyTorch timing of the same BERT forward pass (embeddings, layers, mean over positions) on
the same weights and token ids as bench/embed_bench.cpp.

usage: embed_torch.py MODEL_DIR IDS_JSON
IDS_JSON is a list of id lists. Prints a JSON list with, for each, {"n", "min_ms", "median_ms",
"runs", "mean", "threads"} where "mean" is the mean over positions (all hidden-size values: the
bench compares it with ours and with the 64-bit reference). OMP_NUM_THREADS and
OPENBLAS_NUM_THREADS set PyTorch's threads and those of the BLAS library it calls.
"""
import json
import math
import os
import struct
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

BUDGET_S = 30.0  # timing budget per input


def load(path):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + n])
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        b, e = info["data_offsets"]
        assert info["dtype"] == "F32"
        arr = np.frombuffer(data[8 + n + b:8 + n + e], dtype="<f4").reshape(info["shape"])
        out[name] = torch.from_numpy(arr.copy())
    return out


def bert_forward(cfg, w, ids, layers_out=None):
    """The encoder's forward pass with PyTorch's operators: the mean over positions of the last
    hidden states for the id tensor `ids`; `layers_out`, when given, receives each layer's."""
    h, heads = cfg["hidden_size"], cfg["num_attention_heads"]
    d, eps, n = h // heads, cfg["layer_norm_eps"], ids.shape[0]
    x = (w["embeddings.word_embeddings.weight"][ids] + w["embeddings.position_embeddings.weight"][:n]
         + w["embeddings.token_type_embeddings.weight"][0])
    x = F.layer_norm(x, (h,), w["embeddings.LayerNorm.weight"], w["embeddings.LayerNorm.bias"], eps)
    mask = torch.zeros(n)  # every position is a real token
    for layer in range(cfg["num_hidden_layers"]):
        p = "encoder.layer.%d." % layer

        def lin(name, v):
            return F.linear(v, w[p + name + ".weight"], w[p + name + ".bias"])

        q = lin("attention.self.query", x).view(n, heads, d).transpose(0, 1)
        k = lin("attention.self.key", x).view(n, heads, d).transpose(0, 1)
        v = lin("attention.self.value", x).view(n, heads, d).transpose(0, 1)
        s = q @ k.transpose(1, 2) / math.sqrt(d) + mask
        ctx = (torch.softmax(s, dim=-1) @ v).transpose(0, 1).reshape(n, h)
        x = F.layer_norm(lin("attention.output.dense", ctx) + x, (h,),
                         w[p + "attention.output.LayerNorm.weight"], w[p + "attention.output.LayerNorm.bias"], eps)
        inter = F.gelu(lin("intermediate.dense", x))
        x = F.layer_norm(lin("output.dense", inter) + x, (h,), w[p + "output.LayerNorm.weight"],
                         w[p + "output.LayerNorm.bias"], eps)
        if layers_out is not None:
            layers_out.append(x)
    return x.mean(dim=0)


def main():
    model_dir, ids_path = sys.argv[1], sys.argv[2]
    with open(os.path.join(model_dir, "config.json")) as f:
        cfg = json.load(f)
    w = load(os.path.join(model_dir, "model.safetensors"))
    with open(ids_path) as f:
        inputs = json.load(f)
    results = []
    with torch.inference_mode():
        for ids_list in inputs:
            ids = torch.tensor(ids_list, dtype=torch.long)
            for _ in range(5):
                out = bert_forward(cfg, w, ids)
            runs = 300 if len(ids_list) <= 64 else 60
            times = []
            # On a busy machine PyTorch's threads can take seconds per pass: stop after the time
            # budget, with at least 10 passes timed.
            start = time.perf_counter()
            for _ in range(runs):
                if len(times) >= 10 and time.perf_counter() - start > BUDGET_S:
                    break
                t0 = time.perf_counter()
                out = bert_forward(cfg, w, ids)
                times.append((time.perf_counter() - t0) * 1000.0)
            results.append({"n": len(ids_list), "min_ms": float(np.min(times)), "median_ms": float(np.median(times)),
                            "runs": len(times), "mean": out.tolist(), "threads": torch.get_num_threads()})
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
