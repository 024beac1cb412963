#!/usr/bin/python3
"""Write a Whisper model with random weights in CTranslate2's folder layout.

    make_test_model.py OUT_DIR [--shape tiny|base|small|micro] [--width N --layers N
        --heads N] [--dtype float16|float32|int8] [--vocab json|txt] [--mels 80|128]
        [--vocab-kind multilingual|large-v3] [--tokenizer] [--chunk-seconds S] [--seed N]

The shapes are Whisper's own (tiny: width 384, 4+4 layers, 6 heads; base: 512, 6+6, 8;
small: 768, 12+12, 12) or "micro" (64, 2+2, 4) for fast tests; --width/--layers/--heads
override the chosen shape. Weights are normal with std 0.05 and layer-norm gammas and
betas are 1 and 0 jittered by 0.05, so outputs depend clearly on the input; the key
biases are zero as in a converted model; the encoder positions are Whisper's sinusoids.
The same seed and shape give the same weights whatever the dtype or vocabulary form.
The ordinary tokens are synthetic byte-level pieces; --tokenizer adds a tokenizer.json
whose merges build them. Prints one JSON line describing the model written.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ct2_model  # noqa: E402

SHAPES = {  # width, layers per side, heads
    "tiny": (384, 4, 6),
    "base": (512, 6, 8),
    "small": (768, 12, 12),
    "micro": (64, 2, 4),
}
TEXT_POSITIONS = 448
STD = 0.05


def random_weights(width: int, layers: int, n_mels: int, vocab_size: int,
                   audio_positions: int, seed: int) -> dict[str, np.ndarray]:
    rng = np.random.default_rng(seed)
    d, f = width, 4 * width
    w: dict[str, np.ndarray] = {}

    def normal(*shape):
        return rng.standard_normal(shape, dtype=np.float32) * np.float32(STD)

    def norm(prefix):
        w[f"{prefix}/gamma"] = 1 + normal(d)
        w[f"{prefix}/beta"] = normal(d)

    def linear(prefix, rows, cols, zero_rows=None):
        w[f"{prefix}/weight"] = normal(rows, cols)
        bias = normal(rows)
        if zero_rows is not None:
            bias[zero_rows] = 0  # Whisper's key projections have no bias
        w[f"{prefix}/bias"] = bias

    w["encoder/conv1/weight"] = normal(d, n_mels, 3)
    w["encoder/conv1/bias"] = normal(d)
    w["encoder/conv2/weight"] = normal(d, d, 3)
    w["encoder/conv2/bias"] = normal(d)
    w["encoder/position_encodings/encodings"] = ct2_model.sinusoids(audio_positions, d)
    for side in ("encoder", "decoder"):
        for n in range(layers):
            p = f"{side}/layer_{n}"
            norm(f"{p}/self_attention/layer_norm")
            linear(f"{p}/self_attention/linear_0", 3 * d, d, zero_rows=slice(d, 2 * d))
            linear(f"{p}/self_attention/linear_1", d, d)
            if side == "decoder":
                norm(f"{p}/attention/layer_norm")
                linear(f"{p}/attention/linear_0", d, d)
                linear(f"{p}/attention/linear_1", 2 * d, d, zero_rows=slice(0, d))
                linear(f"{p}/attention/linear_2", d, d)
            norm(f"{p}/ffn/layer_norm")
            linear(f"{p}/ffn/linear_0", f, d)
            linear(f"{p}/ffn/linear_1", d, f)
        norm(f"{side}/layer_norm")
    w["decoder/embeddings/weight"] = normal(vocab_size, d)
    w["decoder/position_encodings/encodings"] = normal(TEXT_POSITIONS, d)
    return w


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("out_dir")
    ap.add_argument("--shape", choices=sorted(SHAPES), default="micro")
    ap.add_argument("--width", type=int)
    ap.add_argument("--layers", type=int, help="layers of the encoder and of the decoder")
    ap.add_argument("--heads", type=int)
    ap.add_argument("--dtype", choices=["float16", "float32", "int8"], default="float16")
    ap.add_argument("--vocab", choices=["json", "txt"], default="json")
    ap.add_argument("--mels", type=int, choices=[80, 128], default=80)
    ap.add_argument("--vocab-kind", choices=["multilingual", "large-v3"], default="multilingual")
    ap.add_argument("--tokenizer", action="store_true", help="also write tokenizer.json")
    ap.add_argument("--chunk-seconds", type=float, default=30.0,
                    help="window length in seconds, a multiple of 0.02 (default 30)")
    ap.add_argument("--seed", type=int, default=0)
    args = ap.parse_args(argv)

    width, layers, heads = SHAPES[args.shape]
    width = args.width or width
    layers = args.layers or layers
    heads = args.heads or heads
    for name, value in (("width", width), ("layers", layers), ("heads", heads)):
        if value <= 0:
            ap.error(f"--{name} must be positive")
    if width % heads:
        ap.error(f"width {width} is not a multiple of {heads} heads")
    if width % 2 or width < 4:
        ap.error("the width must be even and at least 4 (sinusoidal positions)")
    if not 0 < args.chunk_seconds <= 30:
        ap.error("--chunk-seconds must be in (0, 30]")
    frames = round(args.chunk_seconds * 100)
    if frames % 2 or abs(frames - args.chunk_seconds * 100) > 1e-6:
        ap.error("--chunk-seconds must be a multiple of 0.02")

    started = time.monotonic()
    tokens, merges = ct2_model.synthetic_bpe()
    vocabulary = ct2_model.whisper_vocabulary(args.vocab_kind, tokens)
    weights = random_weights(width, layers, args.mels, len(vocabulary), frames // 2, args.seed)
    chunk = int(args.chunk_seconds) if args.chunk_seconds.is_integer() else args.chunk_seconds
    try:
        summary = ct2_model.write_model(
            args.out_dir, weights, num_heads=heads, vocabulary=vocabulary, n_mels=args.mels,
            chunk_length=chunk, dtype=args.dtype, vocab_form=args.vocab,
            tokenizer={"merges": merges} if args.tokenizer else None)
    except (ValueError, OSError) as e:
        print(f"make_test_model: error: {e}", file=sys.stderr)
        return 1
    summary.update(path=os.path.abspath(args.out_dir), heads=heads, dtype=args.dtype,
                   mels=args.mels, vocab_kind=args.vocab_kind, seed=args.seed,
                   chunk_seconds=chunk, seconds=round(time.monotonic() - started, 2))
    del summary["aliases"]
    print(json.dumps(summary))
    return 0


if __name__ == "__main__":
    sys.exit(main())
