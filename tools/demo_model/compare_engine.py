"""Checks that the engine decodes the exported folder as the PyTorch reference does:
greedy, without timestamps, on held-out items, once from the same features (the network
alone) and once from the audio (with the engine's own front end).

    compare_engine.py ENGINE MODEL_DIR HELDOUT_JSONL [--count N]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import data  # noqa: E402
import decode  # noqa: E402
import features  # noqa: E402
import synth  # noqa: E402


def engine_tokens(engine, folder, lang, source_flag, path, eot):
    cmd = [engine, "--model", folder, source_flag, path, "--language", lang, "--beam", "1",
           "--temperatures", "0", "--no-timestamps", "--threads", "2"]
    out = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
    tokens = [t for w in out["windows"] for t in w["tokens"] if t != eot]
    return tokens, " ".join(s["text"].strip() for s in out["segments"]).strip()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("engine")
    ap.add_argument("folder")
    ap.add_argument("heldout")
    ap.add_argument("--count", type=int, default=30)
    args = ap.parse_args()
    torch.set_num_threads(2)
    model, tok, n_samples = decode.load_folder(args.folder)
    with open(args.heldout, encoding="utf-8") as f:
        items = [json.loads(line) for line in f]
    step = max(1, len(items) // args.count)
    same_features = same_audio = total = 0
    with tempfile.TemporaryDirectory() as tmp:
        for it in items[::step][:args.count]:
            wav = os.path.join(tmp, "a.wav")
            synth.write_wav(wav, data.render_heldout(it))
            mel = features.log_mel(synth.read_wav(wav), n_samples)
            npy = os.path.join(tmp, "a.npy")
            np.save(npy, mel)
            ref = decode.greedy(model, tok, mel, it["lang"])["tokens"]
            by_features, _ = engine_tokens(args.engine, args.folder, it["lang"], "--features",
                                           npy, tok.eot)
            by_audio, text = engine_tokens(args.engine, args.folder, it["lang"], "--audio", wav,
                                           tok.eot)
            total += 1
            same_features += by_features == ref
            same_audio += by_audio == ref
            if by_features != ref or by_audio != ref:
                print(f"{it['id']}: reference {tok.decode(ref)!r}\n"
                      f"   engine (features) {tok.decode(by_features)!r}\n"
                      f"   engine (audio)    {text!r}")
    print(f"engine = reference on {same_features}/{total} items from the same features, "
          f"{same_audio}/{total} from the audio")
    sys.exit(0 if same_features == total else 1)


if __name__ == "__main__":
    main()
