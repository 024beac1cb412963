"""Makes the training set (features of synthesised, noised utterances) and the held-out
manifest (sentences and voice settings that training never uses).

    data.py WORK_DIR HELDOUT_JSONL [--utterances N] [--jobs J]
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import os
import sys
import time

# One thread per worker: the pool already fills the cores it is given.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402
import features  # noqa: E402
import synth  # noqa: E402

WINDOW_SECONDS = 10
KIND_SHARE = {"vi": 0.33, "mix": 0.32, "en": 0.35}
HELDOUT_COUNT = {"vi": 90, "mix": 90, "en": 120}
NON_SPEECH_SHARE = 0.06


def _draw_sentences(seed: int, count: int) -> list[tuple[str, str, list]]:
    gen = corpus.Generator(seed)
    rng = np.random.default_rng(seed)
    kinds = rng.choice(list(KIND_SHARE), size=count, p=list(KIND_SHARE.values()))
    out = []
    for k in kinds:
        text, chunks = gen.sentence(str(k))
        out.append((str(k), text, chunks))
    return out


def heldout_items(train_texts: set[str]) -> list[dict]:
    """New combinations of the lexicon, spoken with variants training never heard, at
    speeds, pitches, noise levels and gains drawn afresh."""
    gen = corpus.Generator(20240611)
    rng = np.random.default_rng(20240611)
    items, seen = [], set()
    for kind, want in HELDOUT_COUNT.items():
        n = 0
        while n < want:
            text, chunks = gen.sentence(kind)
            if text in train_texts or text in seen:
                continue
            seen.add(text)
            lang = corpus.sentence_language(kind)
            setting = synth.draw_setting(rng, synth.HELDOUT_VARIANTS, lang)
            items.append({
                "id": f"{kind}-{n:03d}", "kind": kind, "lang": lang, "text": text,
                "chunks": chunks, "setting": setting,
                "snr_db": None if rng.random() < 0.3 else round(float(rng.uniform(12, 35)), 1),
                "noise": str(rng.choice(["white", "pink", "brown", "hum"])),
                "peak": round(float(rng.uniform(0.1, 0.9)), 3),
                "seed": int(rng.integers(0, 2**31)),
            })
            n += 1
    return items


def render_heldout(item: dict) -> np.ndarray:
    """The audio of one held-out item: the same every time for one espeak-ng version."""
    audio, _, _, _ = synth.speak([tuple(c) for c in item["chunks"]], item["setting"])
    rng = np.random.default_rng(item["seed"])
    if item["snr_db"] is not None:
        audio = synth.add_noise(rng, audio, item["snr_db"], item["noise"])
    return synth.set_peak(audio, item["peak"]).astype(np.float32)


def _render_train(job):
    index, kind, text, chunks, seed = job
    rng = np.random.default_rng(seed)
    drawn = {}
    if kind == "none":
        audio = synth.non_speech(rng, float(rng.uniform(0.5, WINDOW_SECONDS - 0.5)))
        start = end = 0
        words = []
    else:
        lang = corpus.sentence_language(kind)
        setting = synth.draw_setting(rng, synth.TRAIN_VARIANTS, lang)
        try:
            audio, start, end, words = synth.speak(chunks, setting)
        except RuntimeError as e:
            print(f"  skipped {text!r}: {e}", flush=True)
            return index, None
        if len(audio) > (WINDOW_SECONDS - 0.2) * synth.SR:
            return index, None
        snr_db = float(rng.uniform(5, 40)) if rng.random() < 0.75 else None
        if snr_db is not None:
            audio = synth.add_noise(rng, audio, snr_db)
        if len(words) != len(synth.spoken_words(text)):
            raise ValueError(f"{text!r}: the chunks do not hold the words of the text")
        # What made the clip hard, so that training can take the easy ones first.
        drawn = {"words": words, "snr_db": snr_db, "variant": setting["variant"],
                 "speed": setting["speed"], "vi_voice": setting["vi_voice"]}
        audio = synth.set_peak(audio, float(10 ** rng.uniform(-1.5, -0.05)))
    frames, peak = features.utterance_features(audio.astype(np.float32))
    return index, (frames.astype(np.float16), peak, start, end, drawn)


def build_train(work: str, utterances: int, jobs: int, heldout_texts: set[str]) -> None:
    t0 = time.time()
    sentences = [s for s in _draw_sentences(1, int(utterances * 1.1)) if s[1] not in heldout_texts]
    sentences = sentences[:utterances]
    n_none = int(len(sentences) * NON_SPEECH_SHARE)
    plan = sentences + [("none", "", [], )] * n_none
    rng = np.random.default_rng(7)
    seeds = rng.integers(0, 2**31, size=len(plan))
    jobs_list = [(i, k, t, c, int(seeds[i])) for i, (k, t, c) in enumerate(plan)]
    results = [None] * len(plan)
    with multiprocessing.Pool(jobs) as pool:
        for done, (i, r) in enumerate(pool.imap_unordered(_render_train, jobs_list, chunksize=16)):
            results[i] = r
            if done % 2000 == 0:
                print(f"  synthesised {done}/{len(plan)} ({time.time() - t0:.0f} s)", flush=True)
    meta, arrays = [], []
    offset = 0
    for (kind, text, _), r in zip(plan, results):
        if r is None:
            continue
        frames, peak, start, end, drawn = r
        meta.append({"kind": kind, "text": text, "peak": peak, "start": start, "end": end,
                     "offset": offset, "frames": frames.shape[1], **drawn})
        arrays.append(frames)
        offset += frames.shape[1]
    mel = np.concatenate(arrays, axis=1)
    np.save(os.path.join(work, "train_mel.npy"), mel)
    with open(os.path.join(work, "train_meta.json"), "w", encoding="utf-8") as f:
        json.dump(meta, f, ensure_ascii=False)
    hours = sum(m["frames"] for m in meta) / 100 / 3600
    print(f"training set: {len(meta)} utterances ({n_none} without speech), {hours:.1f} h, "
          f"{time.time() - t0:.0f} s", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("work")
    ap.add_argument("heldout")
    ap.add_argument("--utterances", type=int, default=24000)
    ap.add_argument("--jobs", type=int, default=8)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    # The held-out sentences are drawn against the whole training draw, so no held-out
    # sentence is ever trained on.
    train_texts = {s[1] for s in _draw_sentences(1, int(args.utterances * 1.1))}
    items = heldout_items(train_texts)
    tmp = args.heldout + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        for it in items:
            f.write(json.dumps(it, ensure_ascii=False) + "\n")
    os.replace(tmp, args.heldout)
    print(f"held-out manifest: {len(items)} items -> {args.heldout}", flush=True)
    build_train(args.work, args.utterances, args.jobs, {it["text"] for it in items})


if __name__ == "__main__":
    main()
