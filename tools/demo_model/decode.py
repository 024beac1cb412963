"""Greedy decoding in PyTorch with the engine's prompt, for checking a trained or an
exported model without the engine.

    decode.py MODEL_DIR HELDOUT_JSONL [--limit N] [--timestamps]   (WER/CER of a folder)
"""

from __future__ import annotations

import argparse
import json
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
import bpe  # noqa: E402
import ct2_model  # noqa: E402
import features  # noqa: E402
import metrics  # noqa: E402
from model import Whisper  # noqa: E402


def load_folder(folder: str) -> tuple[Whisper, bpe.Tokenizer, int]:
    """A model folder as the engine would see it (weights as stored, float16 included)."""
    mb = ct2_model.read_model_bin(os.path.join(folder, "model.bin"))
    w = {k: v for k, v in mb.variables.items()}
    for alias, target in mb.aliases.items():
        w[alias] = w[target]
    with open(os.path.join(folder, "preprocessor_config.json")) as f:
        pre = json.load(f)
    with open(os.path.join(folder, "tokenizer.json"), encoding="utf-8") as f:
        merges = [tuple(m.split(" ")) for m in json.load(f)["model"]["merges"]]
    tok = bpe.Tokenizer(merges)
    d = w["encoder/conv1/bias"].shape[0]
    layers = lambda side: sum(1 for k in w if k.startswith(side + "/layer_") and k.endswith("ffn/linear_0/weight"))  # noqa: E731
    model = Whisper(n_mels=pre["feature_size"], audio_positions=pre["nb_max_frames"] // 2, d=d,
                    heads=int(w["encoder/num_heads"]), enc_layers=layers("encoder"),
                    dec_layers=layers("decoder"), vocab=len(tok.vocabulary),
                    text_positions=w["decoder/position_encodings/encodings"].shape[0])
    model.load_ct2_weights(w)
    model.eval()
    return model, tok, pre["n_samples"]


@torch.no_grad()
def greedy(model: Whisper, tok: bpe.Tokenizer, mel: np.ndarray, lang: str,
           timestamps: bool = False, max_tokens: int = 120) -> dict:
    audio = model.encode(torch.from_numpy(mel)[None])
    prompt = [tok.sot, tok.lang(lang), tok.transcribe] + ([] if timestamps else [tok.no_timestamps])
    seq = list(prompt)
    first = model.decode(torch.tensor([seq]), audio)[0]
    probs = first[0].softmax(-1)
    no_speech = float(probs[tok.no_speech])
    lang_probs = probs[tok.lang("en"):tok.translate]
    logits = first[-1]
    out, logprobs = [], []
    suppress = [tok.sot, tok.translate, tok.transcribe, tok.prev, tok.no_speech,
                tok.ids["<|startoflm|>"], tok.no_timestamps] + list(range(tok.lang("en"), tok.translate))
    for step in range(max_tokens):
        logits = logits.clone()
        logits[suppress] = -np.inf
        if not timestamps:
            logits[tok.timestamp_begin:] = -np.inf
        if step == 0:
            logits[[220, tok.eot]] = -np.inf
            if timestamps:
                logits[:tok.timestamp_begin] = -np.inf
        lp = logits.log_softmax(-1)
        nxt = int(lp.argmax())
        logprobs.append(float(lp[nxt]))
        if nxt == tok.eot:
            break
        out.append(nxt)
        seq.append(nxt)
        logits = model.decode(torch.tensor([seq]), audio)[0, -1]
    return {"tokens": out, "text": tok.decode(out).strip(), "no_speech_prob": no_speech,
            "avg_logprob": float(np.mean(logprobs)) if logprobs else 0.0,
            "language": ct2_model.LANGUAGES[int(lang_probs.argmax())]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("folder")
    ap.add_argument("heldout")
    ap.add_argument("--limit", type=int, default=0)
    ap.add_argument("--timestamps", action="store_true")
    args = ap.parse_args()
    torch.set_num_threads(4)
    import data  # noqa: E402  (espeak-ng is needed only here)
    model, tok, n_samples = load_folder(args.folder)
    with open(args.heldout, encoding="utf-8") as f:
        items = [json.loads(line) for line in f]
    if args.limit:
        per = {}
        items = [it for it in items if per.setdefault(it["kind"], []).append(it) or
                 len(per[it["kind"]]) <= args.limit]
    rates = {}
    for it in items:
        mel = features.log_mel(data.render_heldout(it), n_samples)
        r = greedy(model, tok, mel, it["lang"], args.timestamps)
        for key in (it["kind"], it["lang"]):
            rates.setdefault(key, metrics.ErrorRate())
        rates[it["kind"]].add(it["text"], r["text"])
        if it["kind"] != it["lang"]:
            rates[it["lang"]].add(it["text"], r["text"])
        if rates[it["kind"]].words < 40:
            print(f"  {it['text']!r}\n  -> {r['text']!r}")
    for key, r in rates.items():
        print(f"{key}: WER {100 * r.wer:.1f} % CER {100 * r.cer:.1f} % ({r.words} words)")


if __name__ == "__main__":
    main()
