"""Makes the training set (features of synthesised, noised utterances) and the held-out
manifest (sentences and voice settings that training never uses).

    data.py WORK_DIR HELDOUT_DIR [--utterances N] [--jobs J]

HELDOUT_DIR receives heldout.jsonl (template shapes), newshapes.jsonl (shapes training
never makes), multi.jsonl (clips of several such sentences) and corpus.json (the size of
the training draw, so that a test can draw it again and check that none is trained on).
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
NEWSHAPE_COUNT = {"vi": 100, "mix": 100, "en": 100}
MULTI_COUNT = {"vi": 20, "mix": 20, "en": 20}
NON_SPEECH_SHARE = 0.06
# Clips of several sentences (pauses of varied length between them, up to the window),
# and the share of sentences drawn from the templates rather than the loose grammar.
MULTI_SHARE = 0.25
TEMPLATE_SHARE = 0.35
TRAIN_SEED = 1
# The ranges of the new-shape held-out sets: somewhat wider than the first set's.
NEWSHAPE_RANGES = {"speed": (130, 240), "pitch": (20, 90)}


def draw_plan(seed: int, count: int) -> list[tuple[str, list[tuple[str, list]]]]:
    """The training clips before synthesis: (kind, [(text, chunks) of each sentence])."""
    templates = corpus.Generator(seed)
    loose = corpus.LooseGenerator(seed + 100)
    rng = np.random.default_rng(seed)
    kinds = rng.choice(list(KIND_SHARE), size=count, p=list(KIND_SHARE.values()))
    out = []
    for k in kinds:
        k = str(k)
        n = int(rng.integers(2, 5)) if rng.random() < MULTI_SHARE else 1
        sentences = [(templates if rng.random() < TEMPLATE_SHARE else loose).sentence(k)
                     for _ in range(n)]
        out.append((k, sentences))
    return out


def training_texts(utterances: int) -> set[str]:
    """Every sentence the training draw of this size can hold."""
    return {t for _, sents in draw_plan(TRAIN_SEED, int(utterances * 1.1)) for t, _ in sents}


def _item(kind: str, n: int, prefix: str, rng, parts: list, ranges: dict) -> dict:
    lang = corpus.sentence_language(kind)
    setting = synth.draw_setting(rng, synth.HELDOUT_VARIANTS, lang, ranges)
    item = {"id": f"{prefix}{kind}-{n:03d}", "kind": kind, "lang": lang}
    if len(parts) == 1:
        item.update(text=parts[0][0], chunks=parts[0][1])
    else:
        item.update(text=" ".join(t for t, _ in parts),
                    parts=[{"text": t, "chunks": c} for t, c in parts],
                    pauses=[round(float(rng.uniform(0.15, 1.5)), 3) for _ in parts[1:]])
    item.update(setting=setting,
                snr_db=None if rng.random() < 0.3 else round(float(rng.uniform(12, 35)), 1),
                noise=str(rng.choice(["white", "pink", "brown", "hum"])),
                peak=round(float(rng.uniform(0.1, 0.9)), 3),
                seed=int(rng.integers(0, 2**31)))
    return item


def heldout_items(train_texts: set[str]) -> list[dict]:
    """New combinations of the templates, spoken with variants training never heard, at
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
            items.append(_item(kind, n, "", rng, [(text, chunks)], synth.NARROW))
            n += 1
    return items


def newshape_items(train_texts: set[str]) -> tuple[list[dict], list[dict]]:
    """Sentences of shapes training never makes (newshapes.py), one a clip, and clips of
    two to four such sentences up to the window."""
    import newshapes
    gen = newshapes.ShapeGenerator(777)
    rng = np.random.default_rng(777)
    seen: set[str] = set()

    def fresh(kind):
        while True:
            text, chunks = gen.sentence(kind)
            if text not in train_texts and text not in seen:
                seen.add(text)
                return text, chunks

    singles = [_item(kind, n, "new-", rng, [fresh(kind)], NEWSHAPE_RANGES)
               for kind, want in NEWSHAPE_COUNT.items() for n in range(want)]
    multi = []
    for kind, want in MULTI_COUNT.items():
        for n in range(want):
            parts = [fresh(kind) for _ in range(int(rng.integers(2, 5)))]
            # Keep what fits the window at a middling pace (the audio is checked again
            # when it is made).
            while len(parts) > 2 and sum(len(t) for t, _ in parts) > 150:
                parts.pop()
            item = _item(kind, n, "multi-", rng, parts, NEWSHAPE_RANGES)
            while len(item["parts"]) > 2 and \
                    len(render_heldout(item)) > (WINDOW_SECONDS - 0.3) * synth.SR:
                item["parts"].pop()
                item["pauses"].pop()
                item["text"] = " ".join(p["text"] for p in item["parts"])
            multi.append(item)
    return singles, multi


def speak_clip(sentences, setting: dict, pauses) -> tuple[np.ndarray, list[tuple]]:
    """Sentences [chunks] spoken one after another by one voice with the given pauses
    (seconds) between them -> (audio, [(start, end, words) of each sentence in samples])."""
    inner = dict(setting, lead=0.0, tail=0.0)
    pieces, segs = [np.zeros(int(setting["lead"] * synth.SR), np.float32)], []
    at = len(pieces[0])
    for k, chunks in enumerate(sentences):
        if k:
            gap = np.zeros(int(pauses[k - 1] * synth.SR), np.float32)
            pieces.append(gap)
            at += len(gap)
        audio, start, end, words = synth.speak(chunks, inner)
        segs.append((at + start, at + end,
                     [None if w is None else (w[0] + at, w[1] + at) for w in words]))
        pieces.append(audio)
        at += len(audio)
    pieces.append(np.zeros(int(setting["tail"] * synth.SR), np.float32))
    return np.concatenate(pieces), segs


def render_heldout(item: dict) -> np.ndarray:
    """The audio of one held-out item: the same every time for one espeak-ng version."""
    if "parts" in item:
        audio, _ = speak_clip([[tuple(c) for c in p["chunks"]] for p in item["parts"]],
                              item["setting"], item["pauses"])
    else:
        audio, _, _, _ = synth.speak([tuple(c) for c in item["chunks"]], item["setting"])
    rng = np.random.default_rng(item["seed"])
    if item["snr_db"] is not None:
        audio = synth.add_noise(rng, audio, item["snr_db"], item["noise"])
    return synth.set_peak(audio, item["peak"]).astype(np.float32)


def _render_train(job):
    index, kind, sentences, seed = job
    rng = np.random.default_rng(seed)
    drawn = {}
    if kind == "none":
        audio = synth.non_speech(rng, float(rng.uniform(0.5, WINDOW_SECONDS - 0.5)))
        segments = []
    else:
        lang = corpus.sentence_language(kind)
        setting = synth.draw_setting(rng, synth.TRAIN_VARIANTS, lang, synth.WIDE)
        pauses = [float(rng.uniform(0.08, 1.6)) for _ in sentences[1:]]
        most = (WINDOW_SECONDS - 0.2) * synth.SR
        try:
            audio, segs = speak_clip([c for _, c in sentences], setting, pauses)
        except RuntimeError as e:
            print(f"  skipped {sentences[0][0]!r}: {e}", flush=True)
            return index, None
        # Sentences past the window are left out, and their audio with them.
        keep = len(segs)
        while keep and segs[keep - 1][1] + setting["tail"] * synth.SR > most:
            keep -= 1
        if keep == 0:
            return index, None
        if keep < len(segs):
            audio = np.concatenate([audio[:segs[keep - 1][1]],
                                    np.zeros(int(setting["tail"] * synth.SR), np.float32)])
        segments = []
        for (text, _), (start, end, words) in zip(sentences[:keep], segs[:keep]):
            if len(words) != len(synth.spoken_words(text)):
                raise ValueError(f"{text!r}: the chunks do not hold the words of the text")
            segments.append({"text": text, "start": int(start), "end": int(end),
                             "words": words})
        snr_db = float(rng.uniform(5, 40)) if rng.random() < 0.75 else None
        if snr_db is not None:
            audio = synth.add_noise(rng, audio, snr_db)
        # What made the clip hard, so that training can take the easy ones first.
        drawn = {"snr_db": snr_db, "variant": setting["variant"],
                 "speed": setting["speed"], "vi_voice": setting["vi_voice"]}
        audio = synth.set_peak(audio, float(10 ** rng.uniform(-1.5, -0.05)))
    frames, peak = features.utterance_features(audio.astype(np.float32))
    return index, (frames.astype(np.float16), peak, segments, drawn)


def build_train(work: str, utterances: int, jobs: int, heldout_texts: set[str]) -> None:
    t0 = time.time()
    plan = [(k, [x for x in sents if x[0] not in heldout_texts])
            for k, sents in draw_plan(TRAIN_SEED, int(utterances * 1.1))]
    plan = [p for p in plan if p[1]][:utterances]
    n_none = int(len(plan) * NON_SPEECH_SHARE)
    plan = plan + [("none", [])] * n_none
    rng = np.random.default_rng(7)
    seeds = rng.integers(0, 2**31, size=len(plan))
    jobs_list = [(i, k, s, int(seeds[i])) for i, (k, s) in enumerate(plan)]
    results = [None] * len(plan)
    with multiprocessing.Pool(jobs) as pool:
        for done, (i, r) in enumerate(pool.imap_unordered(_render_train, jobs_list, chunksize=16)):
            results[i] = r
            if done % 2000 == 0:
                print(f"  synthesised {done}/{len(plan)} ({time.time() - t0:.0f} s)", flush=True)
    meta, arrays = [], []
    offset = 0
    for (kind, _), r in zip(plan, results):
        if r is None:
            continue
        frames, peak, segments, drawn = r
        meta.append({"kind": kind, "text": " ".join(s["text"] for s in segments),
                     "segments": segments, "peak": peak, "offset": offset,
                     "frames": frames.shape[1], **drawn})
        arrays.append(frames)
        offset += frames.shape[1]
    mel = np.concatenate(arrays, axis=1)
    np.save(os.path.join(work, "train_mel.npy"), mel)
    with open(os.path.join(work, "train_meta.json"), "w", encoding="utf-8") as f:
        json.dump(meta, f, ensure_ascii=False)
    hours = sum(m["frames"] for m in meta) / 100 / 3600
    multi = sum(len(m["segments"]) > 1 for m in meta)
    print(f"training set: {len(meta)} clips ({n_none} without speech, {multi} of several "
          f"sentences), {hours:.1f} h, {time.time() - t0:.0f} s", flush=True)


def _write_jsonl(path: str, items: list[dict]) -> None:
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        for it in items:
            f.write(json.dumps(it, ensure_ascii=False) + "\n")
    os.replace(tmp, path)
    print(f"held-out manifest: {len(items)} items -> {path}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("work")
    ap.add_argument("heldout", help="folder of the held-out manifests")
    ap.add_argument("--utterances", type=int, default=24000)
    ap.add_argument("--jobs", type=int, default=8)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    # The held-out sentences are drawn against the whole training draw, so no held-out
    # sentence is ever trained on; the test of the manifests draws it again to check.
    train_texts = training_texts(args.utterances)
    items = heldout_items(train_texts)
    singles, multi = newshape_items(train_texts)
    _write_jsonl(os.path.join(args.heldout, "heldout.jsonl"), items)
    _write_jsonl(os.path.join(args.heldout, "newshapes.jsonl"), singles)
    _write_jsonl(os.path.join(args.heldout, "multi.jsonl"), multi)
    with open(os.path.join(args.heldout, "corpus.json"), "w", encoding="utf-8") as f:
        json.dump({"utterances": args.utterances, "seed": TRAIN_SEED}, f)
        f.write("\n")
    held = {it["text"] for it in items}
    held |= {it["text"] for it in singles}
    held |= {p["text"] for it in multi for p in it["parts"]}
    build_train(args.work, args.utterances, args.jobs, held)


if __name__ == "__main__":
    main()
