"""Trains the demonstration model on the features data.py made, within a time budget.

    train.py WORK_DIR [--minutes M] [--threads T]

Half of each batch is decoded with timestamps and half after <|notimestamps|>, the two
ways the engine decodes. The position after
<|startoftranscript|> learns the language token, or <|nocaptions|> for audio without
speech (the engine reads its no-speech probability there). Some sequences start with
<|startofprev|> and a few lexicon words, as the engine's hint phrases do.

An auxiliary CTC head on the encoder (used in training only, never exported) teaches
the encoder the sounds of the tokens from the first steps; without it the decoder learns
the templates long before it starts to listen.

Batches hold utterances of similar length and the encoder sees them with a random
stretch of the window's padding after them (15 % of the batches see the whole window),
which keeps the model at home with the padded windows the engine feeds it while
spending far less time on padding.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import random
import sys
import time


def _threads_from_argv(default: int = 5) -> str:
    if "--threads" in sys.argv[:-1]:
        return sys.argv[sys.argv.index("--threads") + 1]
    return str(default)


# numpy's and torch's BLAS keep thread pools of their own, sized to the whole machine
# unless told: bound them before either is loaded, or they fight the compute threads.
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, _threads_from_argv())

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bpe  # noqa: E402
import corpus  # noqa: E402
import features  # noqa: E402
from model import Whisper  # noqa: E402

WINDOW_FRAMES = 1000  # 10 s
DIMS = dict(n_mels=80, audio_positions=WINDOW_FRAMES // 2, d=128, heads=2, enc_layers=3,
            dec_layers=2, text_positions=448)
BATCH = 32
N_MERGES = 1000
PAIR_SHARE = 0.12
PREV_SHARE = 0.15
CTC_WEIGHT = 0.5

HINT_WORDS = corpus.TECH + ["Nam", "Lan", "Minh", "Hùng", "KiVo", "Claude", "API", "Docker",
                            "deadline", "meeting", "pull request"]


class Data:
    def __init__(self, work: str, tok: bpe.Tokenizer, seed: int):
        self.mel = np.load(os.path.join(work, "train_mel.npy"))
        with open(os.path.join(work, "train_meta.json"), encoding="utf-8") as f:
            self.meta = json.load(f)
        self.tok = tok
        self.rng = random.Random(seed)
        self.by_lang = {"vi": [], "en": []}
        for i, m in enumerate(self.meta):
            if m["kind"] != "none":
                self.by_lang[corpus.sentence_language(m["kind"])].append(i)

    def frames(self, i):
        m = self.meta[i]
        return np.asarray(self.mel[:, m["offset"]:m["offset"] + m["frames"]], np.float32)

    def example(self, i, pair=False):
        """-> (log10 frames, peak, lang or None, segments [(start s, end s, text)])."""
        m = self.meta[i]
        fr = self.frames(i)
        if m["kind"] == "none":
            return fr, m["peak"], None, []
        lang = corpus.sentence_language(m["kind"])
        segs = [(m["start"] / 16000, m["end"] / 16000, m["text"])]
        if pair:
            j = self.rng.choice(self.by_lang[lang])
            m2 = self.meta[j]
            if m["frames"] + m2["frames"] <= WINDOW_FRAMES - 4:
                shift = m["frames"] * features.HOP / 16000
                fr = np.concatenate([fr, self.frames(j)], axis=1)
                segs.append((shift + m2["start"] / 16000, shift + m2["end"] / 16000, m2["text"]))
                return fr, max(m["peak"], m2["peak"]), lang, segs
        return fr, m["peak"], lang, segs

    def sequences(self, lang, segs):
        """Token sequences (with timestamps, without) and the positions the loss counts."""
        tok, rng = self.tok, self.rng
        prefix = []
        if rng.random() < PREV_SHARE:
            words = rng.sample(HINT_WORDS, rng.randint(1, 6))
            prefix = [tok.prev] + tok.encode((" " if rng.random() < 0.5 else "") + ", ".join(words))
        speech_lang = lang or rng.choice(["vi", "en"])
        first = tok.lang(speech_lang) if lang else tok.no_speech
        out = []
        for stamps in (True, False):
            prompt = [tok.sot, tok.lang(speech_lang), tok.transcribe]
            if not stamps:
                prompt.append(tok.no_timestamps)
            body = []
            if stamps:
                if not segs:
                    body = [tok.timestamp(0.0)]
                for s, e, text in segs:
                    body += [tok.timestamp(s)] + tok.encode(" " + text) + [tok.timestamp(e)]
            else:
                body = tok.encode(" " + " ".join(t for _, _, t in segs)) if segs else []
            seq = prefix + prompt + body + [tok.eot]
            target = [-100] * len(seq)
            sot_at = len(prefix)
            target[sot_at] = first
            body_from = sot_at + len(prompt) - 1
            for p in range(body_from, len(seq) - 1):
                target[p] = seq[p + 1]
            out.append((seq[:-1], target[:-1]))
        return out

    def batches(self):
        """Endless batches: (features [B, 80, L], tokens [2B, T], targets [2B, T])."""
        order = list(range(len(self.meta)))
        while True:
            self.rng.shuffle(order)
            group = BATCH * 40
            batches = []
            for g in range(0, len(order), group):
                chunk = sorted(order[g:g + group], key=lambda i: self.meta[i]["frames"])
                batches += [chunk[k:k + BATCH] for k in range(0, len(chunk), BATCH)]
            self.rng.shuffle(batches)
            for b in batches:
                if len(b) < BATCH // 2:
                    continue
                yield self.assemble(b)

    def assemble(self, ids):
        # Whole batches of pairs, so that the other batches stay short.
        pair = self.rng.random() < PAIR_SHARE
        ex = [self.example(i, pair) for i in ids]
        longest = max(e[0].shape[1] for e in ex)
        if self.rng.random() < 0.15:
            length = WINDOW_FRAMES
        else:
            length = min(WINDOW_FRAMES, longest + self.rng.randint(20, 160))
        length += length % 2
        mel = np.stack([features.window_features(fr, peak, length) for fr, peak, _, _ in ex])
        # A little frequency masking: voices differ most in where their formants sit.
        for m in mel:
            if self.rng.random() < 0.5:
                w = self.rng.randint(2, 8)
                f0 = self.rng.randint(0, 80 - w)
                m[f0:f0 + w] = m.mean()
        seqs, ctc = [], []
        for k, (_, _, lang, segs) in enumerate(ex):
            seqs.append(self.sequences(lang, segs)[k % 2])
            ctc.append(self.tok.encode(" " + " ".join(t for _, _, t in segs)) if segs else [])
        t = max(len(s) for s, _ in seqs)
        tokens = np.full((len(seqs), t), self.tok.eot, np.int64)
        targets = np.full((len(seqs), t), -100, np.int64)
        for r, (s, tg) in enumerate(seqs):
            tokens[r, :len(s)] = s
            targets[r, :len(tg)] = tg
        ctc_targets = torch.tensor([t for c in ctc for t in c], dtype=torch.long)
        ctc_lengths = torch.tensor([len(c) for c in ctc], dtype=torch.long)
        return (torch.from_numpy(mel), torch.from_numpy(tokens), torch.from_numpy(targets),
                ctc_targets, ctc_lengths)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("work")
    ap.add_argument("--minutes", type=float, default=50)
    ap.add_argument("--threads", type=int, default=5)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--resume", action="store_true",
                    help="go on from WORK_DIR/model.pt with a fresh schedule (and its merges)")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    torch.set_num_interop_threads(1)
    torch.set_flush_denormal(False)
    torch.manual_seed(args.seed)

    with open(os.path.join(args.work, "train_meta.json"), encoding="utf-8") as f:
        texts = [m["text"] for m in json.load(f) if m["text"]]
    t_bpe = time.time()
    if args.resume:
        tok = bpe.Tokenizer.load(os.path.join(args.work, "merges.json"))
        merges = tok.merges
    else:
        merges = bpe.train([" " + t for t in texts] + HINT_WORDS, N_MERGES)
        tok = bpe.Tokenizer(merges)
        tok.save(os.path.join(args.work, "merges.json"))
    print(f"vocabulary: {len(tok.vocabulary)} tokens ({len(merges)} merges, "
          f"{time.time() - t_bpe:.0f} s)", flush=True)

    model = Whisper(vocab=len(tok.vocabulary), **DIMS)
    if args.resume:
        model.load_state_dict(torch.load(os.path.join(args.work, "model.pt"))["state"])
    print(f"parameters: {sum(p.numel() for p in model.parameters()) / 1e6:.2f} M", flush=True)
    n_ordinary = tok.special_begin
    ctc_head = torch.nn.Linear(DIMS["d"], n_ordinary + 1)  # the last class is the blank
    params = list(model.named_parameters()) + [("ctc." + n, p) for n, p in ctc_head.named_parameters()]
    decay = [p for n, p in params if p.dim() >= 2]
    no_decay = [p for n, p in params if p.dim() < 2]
    opt = torch.optim.AdamW([{"params": decay, "weight_decay": 0.01},
                             {"params": no_decay, "weight_decay": 0.0}], lr=args.lr,
                            betas=(0.9, 0.98), eps=1e-8)
    data = Data(args.work, tok, args.seed)
    stream = data.batches()

    budget = args.minutes * 60
    warmup = 30 if args.resume else 100
    t0 = time.time()
    step = 0
    avg = None
    while True:
        # The learning rate follows the clock, not a step count: on a shared machine the
        # pace of a step changes several-fold within minutes.
        frac = (time.time() - t0) / budget
        if frac >= 1.0:
            break
        if step < warmup:
            lr = args.lr * (step + 1) / warmup
        else:
            lr = args.lr * (0.03 + 0.97 * 0.5 * (1 + math.cos(math.pi * frac)))
        for g in opt.param_groups:
            g["lr"] = lr
        mel, tokens, targets, ctc_targets, ctc_lengths = next(stream)
        audio = model.encode(mel)
        logits = model.decode(tokens, audio)
        # Only the counted positions enter the loss (no ignore_index: with it this torch
        # build gave non-finite gradients now and then).
        keep = targets.reshape(-1) != -100
        loss = F.cross_entropy(logits.reshape(-1, logits.shape[-1])[keep],
                               targets.reshape(-1)[keep])
        ctc_logp = ctc_head(audio).log_softmax(-1).transpose(0, 1)
        frames = torch.full((audio.shape[0],), audio.shape[1], dtype=torch.long)
        ctc_loss = F.ctc_loss(ctc_logp, ctc_targets, frames, ctc_lengths, blank=n_ordinary,
                              zero_infinity=True)
        loss = loss + CTC_WEIGHT * ctc_loss
        opt.zero_grad(set_to_none=True)
        if not torch.isfinite(loss):
            print(f"step {step}: loss is not finite, batch skipped", flush=True)
            continue
        loss.backward()
        norm = torch.nn.utils.clip_grad_norm_([p for _, p in params], 1.0)
        if not torch.isfinite(norm):
            print(f"step {step}: gradient is not finite, batch skipped", flush=True)
            continue
        opt.step()
        step += 1
        avg = loss.item() if avg is None else 0.98 * avg + 0.02 * loss.item()
        if step % 10 == 0:
            print(f"step {step} loss {avg:.3f} lr {lr:.2e} {time.time() - t0:.0f} s", flush=True)
        if step % 100 == 0:
            torch.save({"dims": model.dims, "state": model.state_dict()},
                       os.path.join(args.work, "model.pt"))
    torch.save({"dims": model.dims, "state": model.state_dict()}, os.path.join(args.work, "model.pt"))
    print(f"trained {step} steps in {time.time() - t0:.0f} s on {args.threads} threads", flush=True)


if __name__ == "__main__":
    main()
