"""The committed demonstration model, heard through the engine's command-line tool.

    test_demo_model.py heldout  --engine PATH --model DIR [--compute-type T]
    test_demo_model.py nospeech --engine PATH --model DIR [--compute-type T]

heldout: synthesises the held-out set (sentences and voices training never used) with
espeak-ng, recognises every item as the program's full recognition on the CPU does
(beam 5, temperature 0, voice-activity filter with 500 ms pauses, timestamps, the
language given) and checks the word error rate of Vietnamese (with its English words)
and of English against the bound. nospeech: silence and noise must give no text once the
program's segment filters have run.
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

WER_BOUND = 0.15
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


def heldout(args) -> int:
    import data  # the held-out items are rendered exactly as the pipeline defines them
    if not synth.espeak_available():
        print("espeak-ng is missing: install it (tools/packages/demo-model.txt lists it)")
        return 1
    with open(args.heldout, encoding="utf-8") as f:
        items = [json.loads(line) for line in f if line.strip()]
    if args.limit:
        per_kind = {}
        items = [it for it in items
                 if per_kind.setdefault(it["kind"], 0) < args.limit
                 and not per_kind.__setitem__(it["kind"], per_kind[it["kind"]] + 1)]
    tmp = tempfile.mkdtemp(prefix="kivo-demo-heldout-")
    try:
        def one(it):
            wav = os.path.join(tmp, it["id"] + ".wav")
            synth.write_wav(wav, data.render_heldout(it))
            return it, recognise(args, wav, it["lang"])

        rates = {}
        jobs = max(1, min(8, os.cpu_count() or 1))
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            for it, text in pool.map(one, items):
                for key in {it["lang"], it["kind"]}:
                    rates.setdefault(key, metrics.ErrorRate()).add(it["text"], text)
                if metrics.normalise(it["text"]) != metrics.normalise(text):
                    print(f"{it['id']}: {it['text']!r} -> {text!r}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    failed = 0
    for key in ("vi", "mix", "en"):
        r = rates[key]
        bounded = key in ("vi", "en")
        ok = r.wer < WER_BOUND or not bounded
        failed += not ok
        print(f"{key}: WER {100 * r.wer:.1f} % CER {100 * r.cer:.1f} % over {r.words} words"
              + (f" (bound {100 * WER_BOUND:.0f} %)" if bounded else "")
              + ("" if ok else "  FAILED"))
    print(f"{2 - failed} passed, {failed} failed")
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
    ap.add_argument("check", choices=["heldout", "nospeech"])
    ap.add_argument("--engine", required=True)
    ap.add_argument("--model", default=os.path.join(TOP, "models", "demo"))
    ap.add_argument("--heldout", default=os.path.join(HERE, "heldout.jsonl"))
    ap.add_argument("--compute-type", default=None)
    ap.add_argument("--limit", type=int, default=0, help="at most N items of each kind")
    args = ap.parse_args()
    sys.exit(heldout(args) if args.check == "heldout" else nospeech(args))


if __name__ == "__main__":
    main()
