"""The committed demonstration model, heard through the engine's command-line tool and
through the program's file transcription.

    test_demo_model.py heldout   --engine PATH [--set NAME] [--compute-type T]
    test_demo_model.py types     --engine PATH [--set NAME]
    test_demo_model.py multi     --engine PATH [--compute-type T]
    test_demo_model.py longfile  --engine PATH --program PATH
    test_demo_model.py nospeech  --engine PATH [--compute-type T]
    test_demo_model.py apart

heldout: synthesises a held-out set (sentences and voices training never used) with
espeak-ng, recognises every item as the program's full recognition on the CPU does
(beam 5, temperature 0, voice-activity filter with 500 ms pauses, timestamps, the
language given) and checks the word error rate of Vietnamese, of Vietnamese with English
words and of English against the set's bounds. The sets: "heldout" (shapes of the
training templates), "newshapes" (shapes training never makes). types: the same with
float32 and with int8, whose rates must agree within a point. multi: clips of two to four
sentences up to the window; nearly every sentence must come out. longfile: minutes of
held-out sentences in one file through `kivo --thu-am-thanh` must score nearly as well as
the same sentences one by one. nospeech: silence and noise must give no text once the
program's segment filters have run. apart: no held-out sentence is in the training draw
and no held-out voice is a training voice (no engine needed).
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "tools", "demo_model"))
import metrics  # noqa: E402
import synth  # noqa: E402

# Bounds: what the committed model reaches, with a small margin (models/demo/README.md
# has the figures). The goals it does not reach yet: at most 10 % on new shapes, under 3 %
# on the template shapes and 95 % of the sentences of multi-sentence clips out.
WER_BOUND = {
    "heldout": {"vi": 0.045, "mix": 0.04, "en": 0.045},
    "newshapes": {"vi": 0.155, "mix": 0.165, "en": 0.185},
    "multi": {"vi": 0.22, "mix": 0.23, "en": 0.21},
}
# float32 and int8 may differ by this much in word error rate (a share, not points).
TYPES_APART = 0.015
# Share of the sentences of multi-sentence clips that must come out, and how much worse a
# long file may score than its sentences one by one.
MULTI_SHARE = 0.88
LONG_MARGIN = 0.045
LONG_SECONDS = 300
FULL_CALL = ["--beam", "5", "--temperatures", "0", "--vad", "--vad-min-silence-ms", "500"]
# The quick pass of live text: greedy, no voice-activity filter, no timestamps. Without
# the filter nothing stands between the model and the noise.
QUICK_CALL = ["--beam", "1", "--no-timestamps"]
def recognise(args, wav: str, lang: str, call=FULL_CALL) -> str:
    cmd = [args.engine, "--model", args.model, "--audio", wav, "--language", lang,
           "--threads", "1", *call]
    if args.compute_type:
        cmd += ["--compute-type", args.compute_type]
    run = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed: {run.stderr.strip()}")
    return kept_text(json.loads(run.stdout)["segments"])


def kept_text(segments) -> str:
    """The program's segment filters: a segment the model itself calls silence, or a
    short unsure one, is dropped."""
    kept = []
    for s in segments:
        ns, lp, text = s["no_speech_prob"], s["avg_logprob"], s["text"].strip()
        if ns > 0.6 and lp < -0.8:
            continue
        if ns > 0.45 and lp < -0.6 and len(text.split()) <= 4:
            continue
        if text:
            kept.append(text)
    return " ".join(kept).strip()


def load_items(path: str, limit: int = 0) -> list[dict]:
    with open(path, encoding="utf-8") as f:
        items = [json.loads(line) for line in f if line.strip()]
    if limit:
        per_kind: dict[str, int] = {}
        items = [it for it in items
                 if per_kind.setdefault(it["kind"], 0) < limit
                 and not per_kind.__setitem__(it["kind"], per_kind[it["kind"]] + 1)]
    return items


def recognise_items(args, items, compute_type=None) -> list[str]:
    """Each item rendered and recognised by the engine's tool, in the items' order."""
    import data  # the held-out items are rendered exactly as the pipeline defines them
    tmp = tempfile.mkdtemp(prefix="kivo-demo-heldout-")
    run_args = argparse.Namespace(**vars(args))
    if compute_type:
        run_args.compute_type = compute_type
    try:
        def one(it):
            wav = os.path.join(tmp, f"{it['id']}-{run_args.compute_type}.wav")
            synth.write_wav(wav, data.render_heldout(it))
            return recognise(run_args, wav, it["lang"])

        jobs = max(1, min(8, os.cpu_count() or 1))
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            return list(pool.map(one, items))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def rates_of(items, texts, show: bool = True) -> dict[str, metrics.ErrorRate]:
    rates: dict[str, metrics.ErrorRate] = {}
    for it, text in zip(items, texts):
        for key in {it["lang"], it["kind"]}:
            rates.setdefault(key, metrics.ErrorRate()).add(it["text"], text)
        if show and metrics.normalise(it["text"]) != metrics.normalise(text):
            print(f"{it['id']}: {it['text']!r} -> {text!r}")
    return rates


def check_bounds(rates, bounds: dict[str, float]) -> int:
    failed = 0
    for key in ("vi", "mix", "en"):
        r = rates[key]
        ok = r.wer <= bounds[key]
        failed += not ok
        print(f"{key}: WER {100 * r.wer:.1f} % CER {100 * r.cer:.1f} % over {r.words} words"
              f" (bound {100 * bounds[key]:.0f} %)" + ("" if ok else "  FAILED"))
    return failed


def need_espeak() -> bool:
    if synth.espeak_available():
        return True
    print("espeak-ng is missing: install it (tools/packages/demo-model.txt lists it)")
    return False


def manifest(name: str) -> str:
    return os.path.join(HERE, f"{name}.jsonl")


def heldout(args) -> int:
    if not need_espeak():
        return 1
    items = load_items(args.heldout or manifest(args.set), args.limit)
    rates = rates_of(items, recognise_items(args, items))
    failed = check_bounds(rates, WER_BOUND[args.set])
    print(f"{3 - failed} passed, {failed} failed")
    return 1 if failed else 0


def types(args) -> int:
    """Both compute types on one set: each within its bounds, and the two close."""
    if not need_espeak():
        return 1
    items = load_items(args.heldout or manifest(args.set), args.limit)
    failed = 0
    found = {}
    for compute_type in ("float32", "int8"):
        print(f"-- {compute_type}")
        found[compute_type] = rates_of(items, recognise_items(args, items, compute_type))
        failed += check_bounds(found[compute_type], WER_BOUND[args.set])
    for key in ("vi", "mix", "en"):
        a, b = found["float32"][key].wer, found["int8"][key].wer
        ok = abs(a - b) <= TYPES_APART
        failed += not ok
        print(f"{key}: float32 {100 * a:.1f} %, int8 {100 * b:.1f} %"
              + ("" if ok else f"  FAILED (more than {100 * TYPES_APART:.0f} point apart)"))
    print(f"{failed} failed")
    return 1 if failed else 0


def sentences_heard(parts: list[str], hypothesis: str) -> list[bool]:
    """Whether each sentence of a clip came out: at least half of its words are found,
    in order, where an alignment of the whole clip's words with the hypothesis puts
    them. A sentence replaced by a repeat of another finds few of its own words."""
    ref, owner = [], []
    for k, p in enumerate(parts):
        words = metrics.normalise(p).split()
        ref += words
        owner += [k] * len(words)
    hyp = metrics.normalise(hypothesis).split()
    # Edit-distance table, then walk back to see which reference words were matched.
    n, m = len(ref), len(hyp)
    d = np.zeros((n + 1, m + 1), np.int32)
    d[:, 0] = np.arange(n + 1)
    d[0, :] = np.arange(m + 1)
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            d[i, j] = min(d[i - 1, j] + 1, d[i, j - 1] + 1,
                          d[i - 1, j - 1] + (ref[i - 1] != hyp[j - 1]))
    matched = [0] * len(parts)
    i, j = n, m
    while i > 0 and j > 0:
        if ref[i - 1] == hyp[j - 1] and d[i, j] == d[i - 1, j - 1]:
            matched[owner[i - 1]] += 1
            i, j = i - 1, j - 1
        elif d[i, j] == d[i - 1, j - 1] + 1:
            i, j = i - 1, j - 1
        elif d[i, j] == d[i - 1, j] + 1:
            i -= 1
        else:
            j -= 1
    sizes = [owner.count(k) for k in range(len(parts))]
    return [2 * matched[k] >= sizes[k] for k in range(len(parts))]


def multi(args) -> int:
    if not need_espeak():
        return 1
    items = load_items(args.heldout or manifest("multi"), args.limit)
    texts = recognise_items(args, items)
    rates = rates_of(items, texts)
    heard = total = 0
    for it, text in zip(items, texts):
        out = sentences_heard([p["text"] for p in it["parts"]], text)
        heard += sum(out)
        total += len(out)
        if not all(out):
            print(f"{it['id']}: sentences {[k + 1 for k, o in enumerate(out) if not o]} "
                  f"of {len(out)} did not come out")
    failed = check_bounds(rates, WER_BOUND["multi"])
    share = heard / max(1, total)
    ok = share >= MULTI_SHARE
    failed += not ok
    print(f"sentences that came out: {heard} of {total} ({100 * share:.1f} %, bound "
          f"{100 * MULTI_SHARE:.0f} %)" + ("" if ok else "  FAILED"))
    print(f"{failed} failed")
    return 1 if failed else 0


def user_folder(args, home: str) -> None:
    """A user folder like the README's main job's: the model as the main model and as
    the language detector, each marked complete, and the configuration naming it."""
    for name in ("demo", "tiny"):
        dest = os.path.join(home, "mo-hinh", name)
        shutil.copytree(args.model, dest)
        with open(os.path.join(dest, "xong.json"), "w", encoding="utf-8") as f:
            json.dump({"kho": "demo", "luc": 0.0}, f)
    with open(os.path.join(os.path.dirname(args.program), "cau-hinh.json"), encoding="utf-8") as f:
        config = json.load(f)
    config.update(mo_hinh_cpu="demo", ngon_ngu_noi=["vi", "en"])
    with open(os.path.join(home, "cau-hinh.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, ensure_ascii=False)


def longfile(args) -> int:
    """For each language, minutes of new-shape sentences with pauses between them in
    one file, transcribed by the program, against the same sentences one by one."""
    import data
    if not need_espeak():
        return 1
    items = load_items(args.heldout or manifest("newshapes"))
    rng = np.random.default_rng(11)
    tmp = tempfile.mkdtemp(prefix="kivo-demo-long-")
    failed = 0
    try:
        home = os.path.join(tmp, "nha")
        user_folder(args, home)
        for lang in ("vi", "en"):
            chosen, audio, seconds = [], [], 0.0
            for it in items:
                if it["lang"] != lang:
                    continue
                clip = data.render_heldout(it)
                pause = np.zeros(int(rng.uniform(0.4, 1.2) * synth.SR), np.float32)
                chosen.append(it)
                audio += [clip, pause]
                seconds += (len(clip) + len(pause)) / synth.SR
                if seconds >= LONG_SECONDS:
                    break
            wav = os.path.join(tmp, f"long-{lang}.wav")
            synth.write_wav(wav, np.concatenate(audio))
            run = subprocess.run([args.program, "--thu-am-thanh", wav, "--ngon-ngu", lang],
                                 capture_output=True, text=True, timeout=900,
                                 env=dict(os.environ, KIVO_NHA=home), cwd=tmp)
            if run.returncode != 0:
                raise RuntimeError(f"kivo --thu-am-thanh failed: {run.stderr.strip()}")
            line = [x for x in run.stdout.splitlines() if x.strip().startswith("{")][-1]
            long_text = json.loads(line)["tho"]
            whole = metrics.ErrorRate()
            whole.add(" ".join(it["text"] for it in chosen), long_text)
            apart = metrics.ErrorRate()
            for it, text in zip(chosen, recognise_items(args, chosen)):
                apart.add(it["text"], text)
            ok = whole.wer <= apart.wer + LONG_MARGIN
            failed += not ok
            print(f"{lang}: {seconds / 60:.1f} min, {len(chosen)} sentences: one file WER "
                  f"{100 * whole.wer:.1f} % CER {100 * whole.cer:.1f} %, one by one WER "
                  f"{100 * apart.wer:.1f} % CER {100 * apart.cer:.1f} %"
                  + ("" if ok else f"  FAILED (more than {100 * LONG_MARGIN:.0f} points worse)"))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{failed} failed")
    return 1 if failed else 0


def apart(args) -> int:
    """No held-out sentence is in the training draw; no held-out voice trains."""
    import data
    with open(os.path.join(HERE, "corpus.json"), encoding="utf-8") as f:
        drawn = json.load(f)
    if drawn["seed"] != data.TRAIN_SEED:
        print(f"corpus.json names seed {drawn['seed']}, data.py trains with {data.TRAIN_SEED}")
        return 1
    trained = data.training_texts(drawn["utterances"])
    failed = 0
    for name in ("heldout", "newshapes", "multi"):
        items = load_items(manifest(name))
        texts = [p["text"] for it in items for p in it.get("parts", [it])]
        inside = [t for t in texts if t in trained]
        voices = {it["setting"]["variant"] for it in items} - set(synth.HELDOUT_VARIANTS)
        for t in inside:
            print(f"{name}: {t!r} is in the training draw  FAILED")
        for v in voices:
            print(f"{name}: voice variant {v!r} is not a held-out one  FAILED")
        failed += len(inside) + len(voices)
        print(f"{name}: {len(texts)} sentences, none trained on" if not inside else "")
    shared = set(synth.HELDOUT_VARIANTS) & set(synth.TRAIN_VARIANTS)
    if shared:
        print(f"voice variants both held out and trained on: {sorted(shared)}  FAILED")
        failed += 1
    print(f"{failed} failed")
    return 1 if failed else 0


def nospeech(args) -> int:
    rng = np.random.default_rng(5)
    n = synth.SR
    cases = {
        "digital silence 1 s": np.zeros(n, np.float32),
        "digital silence 8 s": np.zeros(8 * n, np.float32),
        "faint hiss": (rng.standard_normal(3 * n) * 3e-4).astype(np.float32),
        "white noise": synth.noise(rng, 3 * n, "white") * 0.05,
        "loud white noise": synth.noise(rng, 2 * n, "white") * 0.3,
        "pink noise": synth.noise(rng, 4 * n, "pink") * 0.08,
        "brown noise": synth.noise(rng, 4 * n, "brown") * 0.1,
        "mains hum": synth.noise(rng, 3 * n, "hum") * 0.05,
        "test tone": (0.1 * np.sin(0.05 * np.arange(n))).astype(np.float32),
    }
    tmp = tempfile.mkdtemp(prefix="kivo-demo-nospeech-")
    failed = passed = 0
    try:
        for name, audio in cases.items():
            wav = os.path.join(tmp, "a.wav")
            synth.write_wav(wav, audio)
            for lang in ("vi", "en"):
                for call_name, call in (("full", FULL_CALL), ("quick", QUICK_CALL)):
                    text = recognise(args, wav, lang, call)
                    if text:
                        failed += 1
                        print(f"{name} ({lang}, {call_name}): heard {text!r}  FAILED")
                    else:
                        passed += 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("check", choices=["heldout", "types", "multi", "longfile", "nospeech", "apart"])
    ap.add_argument("--engine")
    ap.add_argument("--program", help="the kivo executable (longfile)")
    ap.add_argument("--model", default=os.path.join(TOP, "models", "demo"))
    ap.add_argument("--set", default="heldout", choices=["heldout", "newshapes"])
    ap.add_argument("--heldout", default=None, help="a manifest in place of the set's")
    ap.add_argument("--compute-type", default=None)
    ap.add_argument("--limit", type=int, default=0, help="at most N items of each kind")
    args = ap.parse_args()
    if args.check != "apart" and not args.engine:
        ap.error("--engine is needed")
    if args.check == "longfile" and not args.program:
        ap.error("longfile needs --program")
    for name in ("engine", "program", "model"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    checks = {"heldout": heldout, "types": types, "multi": multi, "longfile": longfile,
              "nospeech": nospeech, "apart": apart}
    sys.exit(checks[args.check](args))


if __name__ == "__main__":
    main()
