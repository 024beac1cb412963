"""Writes a trained checkpoint as the model folder the engine loads, then reads the
folder back and checks that it computes what the checkpoint computes.

    export.py WORK_DIR OUT_DIR
"""

from __future__ import annotations

import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
import bpe  # noqa: E402
import ct2_model  # noqa: E402
import decode  # noqa: E402
from model import Whisper  # noqa: E402
from train import WINDOW_FRAMES  # noqa: E402


def main():
    work, out = sys.argv[1], sys.argv[2]
    ckpt = torch.load(os.path.join(work, "model.pt"))
    tok = bpe.Tokenizer.load(os.path.join(work, "merges.json"))
    model = Whisper(**ckpt["dims"])
    model.load_state_dict(ckpt["state"])
    model.eval()
    specials = ["<|startoftranscript|>", "<|translate|>", "<|transcribe|>", "<|startoflm|>",
                "<|startofprev|>", "<|nocaptions|>"]
    summary = ct2_model.write_model(
        out, model.ct2_weights(), num_heads=ckpt["dims"]["heads"], vocabulary=tok.vocabulary,
        n_mels=ckpt["dims"]["n_mels"], chunk_length=WINDOW_FRAMES // 100, dtype="float16",
        tokenizer={"merges": [" ".join(m) for m in tok.merges]},
        suppress_ids=sorted(tok.ids[t] for t in specials),
        suppress_ids_begin=[tok.ids[bpe.BYTE_SYMBOLS[ord(" ")]], tok.eot])
    print({k: v for k, v in summary.items() if k != "aliases"})

    # The folder must compute what the checkpoint computes, up to float16 rounding.
    again, tok2, n_samples = decode.load_folder(out)
    assert tok2.vocabulary == tok.vocabulary
    rng = np.random.default_rng(0)
    mel = torch.from_numpy(rng.uniform(-1, 1, (1, 80, WINDOW_FRAMES)).astype(np.float32))
    tokens = torch.tensor([[tok.sot, tok.lang("vi"), tok.transcribe, tok.no_timestamps]
                           + tok.encode(" Xin chào Docker")])
    with torch.no_grad():
        a, b = model(mel, tokens), again(mel, tokens)
    diff = float((a - b).abs().max())
    print(f"largest logit difference after float16 export: {diff:.4f}")
    if diff > 0.05 * float(a.abs().max()):
        raise SystemExit("the exported folder does not compute what the checkpoint does")
    size = sum(os.path.getsize(os.path.join(out, f)) for f in os.listdir(out))
    print(f"{out}: {size / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
