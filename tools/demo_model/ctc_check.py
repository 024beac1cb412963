"""A few minutes' check of whether a network learns the letters at all: trains it by CTC
alone and prints, every 100 steps, the loss and the greedy letter error on a slice of
the held-out set. The convolution teacher leaves the all-blank plateau within about 600
steps; a change to the encoder is worth a long run only once it does as well here.

    ctc_check.py WORK_DIR NET [--minutes M] [--threads T] [--batch B]

NET is "teacher" (the convolution net train.py starts with) or "encoder" (the
Whisper-shaped encoder of train.py's sizes and a CTC head), with any of these after a
plus sign: "local" (--local-heads), "after-norm" (the head reads the encoder after its
last layer norm, not before), "layers=N".
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
if "--threads" not in sys.argv[:-1]:
    sys.argv += ["--threads", "3"]  # read by train as it loads
import train  # noqa: E402  (sets the thread counts before torch loads)

import torch  # noqa: E402

import bpe  # noqa: E402
import data  # noqa: E402
import features  # noqa: E402
import metrics  # noqa: E402

HELDOUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                       "demo_model", "heldout.jsonl")


def build(net: str, classes: int):
    """-> (features -> logits [batch, frames, classes], parameters)."""
    kind, *options = net.split("+")
    if kind == "teacher":
        conv = train.teacher_net(train.DIMS["n_mels"], classes)
        return (lambda mel: conv(mel).transpose(1, 2)), list(conv.parameters())
    if kind != "encoder":
        raise SystemExit(f"unknown network {kind!r}: teacher or encoder")
    dims = dict(train.DIMS, vocab=100, audio_pos_scale=0.0)
    for o in options:
        if o == "local":
            dims.update(local=True, heads=4)
        elif o.startswith("layers="):
            dims["enc_layers"] = int(o.split("=", 1)[1])
        elif o != "after-norm":
            raise SystemExit(f"unknown option {o!r}")
    model = train.Whisper(**dims)
    head = torch.nn.Linear(dims["d"], classes)
    encode = model.encode if "after-norm" in options else model.encoder_stream
    parameters = [p for n, p in model.named_parameters()
                  if n.startswith(("conv", "audio_pos", "enc.", "ln_post"))]
    return (lambda mel: head(encode(mel))), parameters + list(head.parameters())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("work")
    ap.add_argument("net")
    ap.add_argument("--minutes", type=float, default=5)
    ap.add_argument("--threads", type=int)
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--lr", type=float, default=1e-3)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    tok = bpe.Tokenizer.load(os.path.join(args.work, "merges.json"))
    stream = train.Data(args.work, tok, 1, args.batch)
    letters = {i: c for c, i in stream.letters.items()}
    blank = len(letters)
    forward, parameters = build(args.net, blank + 1)
    opt = torch.optim.Adam(parameters, lr=args.lr)
    with open(HELDOUT, encoding="utf-8") as f:
        probe = [json.loads(line) for line in f if line.strip()][::20]
    probe_mels = [torch.from_numpy(features.log_mel(data.render_heldout(it),
                                                    train.WINDOW_FRAMES * features.HOP))[None]
                  for it in probe]
    batches = stream.batches()
    t0, step, avg = time.time(), 0, None
    while time.time() - t0 < args.minutes * 60:
        mel, _, _, targets, lengths, _ = next(batches)
        step += 1
        for g in opt.param_groups:
            g["lr"] = args.lr * min(1.0, step / 100)
        logp = forward(mel).log_softmax(-1).transpose(0, 1)
        loss = train.letter_loss(logp, targets, lengths, blank)
        if not torch.isfinite(loss):
            continue
        opt.zero_grad(set_to_none=True)
        loss.backward()
        if not torch.isfinite(train.clip_gradients(parameters, 1.0)):
            continue
        opt.step()
        avg = loss.item() if avg is None else 0.98 * avg + 0.02 * loss.item()
        if step % 100 == 0:
            rate, text = metrics.ErrorRate(), ""
            with torch.no_grad():
                for it, m in zip(probe, probe_mels):
                    best, text, previous = forward(m)[0].argmax(-1).tolist(), "", None
                    for c in best:
                        if c != previous and c != blank:
                            text += letters[c]
                        previous = c
                    rate.add(it["text"], text)
            print(f"step {step} ctc {avg:.3f} letter error {rate.cer:.3f} "
                  f"{time.time() - t0:.0f} s  {text[:60]!r}", flush=True)


if __name__ == "__main__":
    main()
