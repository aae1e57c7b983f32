#!/usr/bin/python3
"""Where the 32-bit encoder's distance to the 64-bit reference forward pass is born.

usage: embed_precision.py MODEL_DIR [N ...]

Runs the BERT forward pass of tovrel-embed/tests/fixtures/ref_bert.py in 64-bit floats, and
again with chosen operations done the way a 32-bit forward pass does them, on the same ids as
bench/embed_bench.cpp (N positions, default 32 and 256). Each operation can be switched on alone
(the error it gives birth to, everything else exact) or off alone in an otherwise 32-bit pass
(what doing it exactly would win). The operations:

  store     every intermediate result rounded to 32 bits (what any 32-bit pass keeps, even with
            every operation correctly rounded)
  matmul    products accumulated in 32 bits, one fused multiply-add per k in increasing k order,
            from the bias (the encoder's kernels before they summed in blocks)
  matmul/B  as matmul, but k in blocks of B: the first from the bias, each later one from 0 and
            then added to the total (the encoder's kernels, B = 64)
  matmul/B/64  blocks from 0 added to a total that starts from the bias, kept in 64 bits and
            rounded once
  matmul64  products accumulated in 64 bits and rounded once (a compensated or wider sum)
  ln        layer norm statistics and normalisation in 32 bits (16 lanes, as the kernels)
  softmax   softmax in 32 bits, the sum in 16 lanes
  gelu      GELU in 32 bits with the Abramowitz-Stegun erf of the kernels
  residual  the residual add rounded to 32 bits
  scale     scores rounded to 32 bits and scaled by a 32-bit 1/sqrt(head size)

For each run it prints the largest difference of the mean over positions to the 64-bit result,
and of the hidden states after each layer; the last row is PyTorch's own 32-bit pass (the
operators of bench/embed_torch.py) measured the same way. BLOCKS=16,64/64 runs the 32-bit pass
with matmul/16 and matmul/64/64 instead; EXACT=scores,output.dense runs it with the sums of those
products exact (64-bit, rounded once).
"""
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tovrel-embed", "tests",
                                "fixtures"))
from ref_bert import load_safetensors  # noqa: E402

F32 = np.float32
OPS = ("store", "matmul", "ln", "softmax", "gelu", "residual", "scale")


def r32(x):
    return x.astype(F32).astype(np.float64)


def fixed_ids(n):
    return [(i * 7919 + 5) % 30522 for i in range(n)]


class Pass:
    def __init__(self, on):
        self.on = set(on)

    def block(self):
        """k values summed in one run before they join the total (0: products not emulated)."""
        for op in self.on:
            if op == "matmul":
                return 1 << 30
            if op.startswith("matmul/"):
                return int(op.split("/")[1])
        return 0

    def wide_total(self):
        """matmul/B/64: the blocks' sums are added in 64 bits and the total rounded once."""
        return any(op.startswith("matmul/") and len(op.split("/")) == 3 for op in self.on)

    def keep(self, x):
        return r32(x) if "store" in self.on else x

    def matmul(self, a, b, bias=None, name=""):
        """a (..., m, k) @ b (..., k, n) [+ bias (n)]."""
        block = 0 if "exact:" + name in self.on else self.block()
        if block:
            a32, b32 = r32(a), r32(b)
            shape = a.shape[:-1] + (b.shape[-1],)
            total = np.zeros(shape) if bias is None else np.broadcast_to(r32(bias), shape).copy()
            k = a.shape[-1]
            wide = self.wide_total()
            for k0 in range(0, k, block):
                # the first block from the bias, each later one from 0 and then added to the total
                # (with a 64-bit total, every block from 0)
                acc = total if k0 == 0 and not wide else np.zeros(shape)
                for kk in range(k0, min(k, k0 + block)):
                    # the product of two 32-bit values is exact in 64 bits: one rounding, as an FMA
                    acc = r32(acc + a32[..., :, kk:kk + 1] * b32[..., kk:kk + 1, :])
                total = total + acc if wide else (acc if k0 == 0 else r32(total + acc))
            if wide:
                total = r32(total)
            return total
        out = a @ b
        if bias is not None:
            out = out + bias
        if "matmul64" in self.on or "exact:" + name in self.on:
            out = r32(out)
        return self.keep(out)

    def lane_sum(self, v):
        """Sum over the last axis as the kernels do: 16 lane accumulators, then the lanes in order."""
        width = v.shape[-1]
        full = width - width % 16
        acc = np.zeros(v.shape[:-1] + (16,), dtype=F32)
        for i in range(0, full, 16):
            acc = acc + v[..., i:i + 16].astype(F32)
        s = np.zeros(v.shape[:-1], dtype=F32)
        for j in range(16):
            s = s + acc[..., j]
        for i in range(full, width):
            s = s + v[..., i].astype(F32)
        return s

    def layer_norm(self, x, g, b, eps):
        if "ln" in self.on:
            x32 = x.astype(F32)
            mean = self.lane_sum(x32) / F32(x.shape[-1])
            d = x32 - mean[..., None]
            var = self.lane_sum(d * d) / F32(x.shape[-1])
            inv = F32(1.0) / np.sqrt(var + F32(eps))
            return ((x32 - mean[..., None]) * inv[..., None] * g.astype(F32) + b.astype(F32)).astype(np.float64)
        mu = x.mean(axis=-1, keepdims=True)
        var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
        return self.keep((x - mu) / np.sqrt(var + eps) * g + b)

    def softmax(self, s):
        if "softmax" in self.on:
            s32 = s.astype(F32)
            e = np.exp(s32 - s32.max(axis=-1, keepdims=True))
            return (e * (F32(1.0) / self.lane_sum(e))[..., None]).astype(np.float64)
        s = s - s.max(axis=-1, keepdims=True)
        e = np.exp(s)
        return self.keep(e / e.sum(axis=-1, keepdims=True))

    def gelu(self, x):
        if "gelu" in self.on:
            x32 = x.astype(F32)
            z = x32 * F32(0.70710678118654752)
            az = np.abs(z)
            t = F32(1.0) / (F32(1.0) + F32(0.3275911) * az)
            p = F32(1.061405429)
            for c in (-1.453152027, 1.421413741, -0.284496736, 0.254829592):
                p = p * t + F32(c)
            e = F32(1.0) - p * t * np.exp(-az * az)
            erf = np.where(z < 0, -e, e)
            return (F32(0.5) * x32 * (F32(1.0) + erf)).astype(np.float64)
        erf = np.vectorize(math.erf)
        return self.keep(0.5 * x * (1.0 + erf(x / math.sqrt(2.0))))

    def add(self, a, b):
        return r32(a + b) if "residual" in self.on else self.keep(a + b)


def forward(cfg, w, ids, p, layers_out):
    h, heads = cfg["hidden_size"], cfg["num_attention_heads"]
    d, eps, n = h // heads, cfg["layer_norm_eps"], len(ids)
    x = (w["embeddings.word_embeddings.weight"][ids] + w["embeddings.position_embeddings.weight"][:n]
         + w["embeddings.token_type_embeddings.weight"][0])
    if p.on - {"matmul64"} - {o for o in p.on if o.startswith("matmul")}:
        x = r32(r32(w["embeddings.word_embeddings.weight"][ids] + w["embeddings.position_embeddings.weight"][:n])
                + w["embeddings.token_type_embeddings.weight"][0])
    x = p.layer_norm(x, w["embeddings.LayerNorm.weight"], w["embeddings.LayerNorm.bias"], eps)
    scale = float(F32(1.0) / np.sqrt(F32(d))) if "scale" in p.on else 1.0 / math.sqrt(d)
    for layer in range(cfg["num_hidden_layers"]):
        q = "encoder.layer.%d." % layer

        def lin(name, v):
            return p.matmul(v, w[q + name + ".weight"].T, w[q + name + ".bias"], name)

        Q = lin("attention.self.query", x).reshape(n, heads, d).transpose(1, 0, 2)
        K = lin("attention.self.key", x).reshape(n, heads, d).transpose(1, 0, 2)
        V = lin("attention.self.value", x).reshape(n, heads, d).transpose(1, 0, 2)
        s = p.matmul(Q, K.transpose(0, 2, 1), name="scores")
        s = s * scale
        if p.on & {"scale", "store", "softmax"}:
            s = r32(s)
        a = p.softmax(s)
        ctx = p.matmul(a, V, name="context").transpose(1, 0, 2).reshape(n, h)
        x = p.layer_norm(p.add(lin("attention.output.dense", ctx), x), w[q + "attention.output.LayerNorm.weight"],
                         w[q + "attention.output.LayerNorm.bias"], eps)
        inter = p.gelu(lin("intermediate.dense", x))
        x = p.layer_norm(p.add(lin("output.dense", inter), x), w[q + "output.LayerNorm.weight"],
                         w[q + "output.LayerNorm.bias"], eps)
        layers_out.append(x.copy())
    return x.mean(axis=0)


def torch_forward(cfg, w, ids, layers_out):
    import torch
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from embed_torch import bert_forward
    t = {k: torch.from_numpy(v.astype(F32)) for k, v in w.items()}
    layers = []
    with torch.inference_mode():
        mean = bert_forward(cfg, t, torch.tensor(ids, dtype=torch.long), layers)
    layers_out.extend(x.double().numpy() for x in layers)
    return mean.double().numpy()


def main():
    model_dir = sys.argv[1]
    sizes = [int(a) for a in sys.argv[2:]] or [32, 256]
    with open(os.path.join(model_dir, "config.json")) as f:
        cfg = json.load(f)
    w = load_safetensors(os.path.join(model_dir, "model.safetensors"))
    w = {k[len("bert."):] if k.startswith("bert.") else k: v for k, v in w.items()}
    runs = [("64-bit (reference)", [])]
    runs += [("only " + op, [op]) for op in OPS + ("matmul64",)]
    runs += [("32-bit as the encoder", [o for o in OPS if o != "scale"] + ["scale"])]
    runs += [("32-bit, but exact " + op, [o for o in OPS if o not in (op, "store")] + ["store"])
             for op in OPS if op != "store"]
    runs += [("32-bit, matmul summed in 64 bits", [o for o in OPS if o != "matmul"] + ["matmul64"])]
    runs += [("32-bit, matmul and ln in 64 bits", [o for o in OPS if o not in ("matmul", "ln")] + ["matmul64"])]
    if os.environ.get("EXACT"):
        runs = [runs[0]] + [("32-bit, exact sums in " + e, list(OPS) + ["exact:" + e])
                            for e in os.environ["EXACT"].split(",")]
    if os.environ.get("BLOCKS"):
        base = [o for o in OPS if o != "matmul"]
        runs = [runs[0]] + [("32-bit, matmul in blocks of " + b, base + ["matmul/" + b])
                            for b in os.environ["BLOCKS"].split(",")]
    for n in sizes:
        ids = fixed_ids(n)
        ref_layers = []
        ref = forward(cfg, w, ids, Pass([]), ref_layers)
        print("\n%d ids: largest |difference| to the 64-bit pass (mean over positions; hidden states after "
              "layers 1..%d); largest |reference mean| %.2f, rms of hidden states %.2f"
              % (n, cfg["num_hidden_layers"], np.abs(ref).max(), np.sqrt((ref_layers[-1] ** 2).mean())))

        def show(name, mean, layers):
            per = " ".join("%.1e" % np.abs(a - b).max() for a, b in zip(layers, ref_layers))
            print("  %-36s mean %.2e   layers %s" % (name, np.abs(mean - ref).max(), per), flush=True)

        for name, on in runs[1:]:
            layers = []
            show(name, forward(cfg, w, ids, Pass(on), layers), layers)
        try:
            layers = []
            show("PyTorch 32-bit", torch_forward(cfg, w, ids, layers), layers)
        except ImportError:
            print("  PyTorch not available")


if __name__ == "__main__":
    main()
