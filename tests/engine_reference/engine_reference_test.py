#!/usr/bin/python3
"""The engine's command-line tool against the numpy reference, on small random models.

    engine_reference_test.py PATH/TO/kivo-whisper

For each model of the table below (made afresh with make_test_model.py) and a
synthetic voiced test signal, the engine must agree with tools/whisper_reference.py:

- encoder output from the WAV (front end and encoder) and from features given as .npy
  (encoder alone): max |engine - reference| <= 1e-4 * max |reference|;
- raw logits of the first step after <|startoftranscript|><|lang|><|transcribe|>
  <|notimestamps|>: max |diff| <= 1e-4 * max(1, max |reference|);
- language probabilities: |diff| <= 1e-4 * p + 1e-7 for every language of the model;
- the no-speech probability within 1e-4 relative, the greedy tokens equal (up to a step
  where the reference's two best candidates lie closer than the tolerance allows to
  tell apart), the sum of log-probabilities within 1e-4 relative, and every window
  after the first decoded from the prompt the engine reports (previous text).

The reference computes in float64, the engine in float32: the tolerances are float32
rounding through a few layers, far below what a wrong formula produces.
"""

from __future__ import annotations

import json
import os
import struct
import subprocess
import sys
import tempfile
import wave

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import make_test_model  # noqa: E402
import whisper_reference as ref  # noqa: E402

RTOL = 1e-4
MAX_NEW_TOKENS = 12

CASES = [
    # name, make_test_model arguments, WAV sample format, seconds of signal, language
    ("micro float16, 30 s window", ["--shape", "micro", "--dtype", "float16", "--seed", "11"],
     "pcm16", 2.3, "en"),
    ("micro float32, large-v3 vocabulary, 128 mel bins, 4 s window, two windows",
     ["--shape", "micro", "--dtype", "float32", "--vocab", "txt", "--mels", "128",
      "--vocab-kind", "large-v3", "--chunk-seconds", "4", "--seed", "12"],
     "float32", 5.5, "vi"),
]

failures: list[str] = []


def check(what: str, good: bool, detail: str) -> None:
    print(f"{'ok  ' if good else 'FAIL'} {what}: {detail}")
    if not good:
        failures.append(what)


def test_signal(seconds: float, seed: int) -> np.ndarray:
    """A voiced, syllable-like sound: a wandering pitch with harmonics, bursts and noise."""
    sr = ref.SAMPLE_RATE
    t = np.arange(int(seconds * sr)) / sr
    f0 = 140 + 30 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(f0) / sr
    voice = sum(np.sin(h * phase) / h for h in range(1, 9))
    envelope = np.clip(np.sin(2 * np.pi * 2.2 * t), 0, None) ** 0.7
    noise = np.random.default_rng(seed).standard_normal(t.size) * 0.003
    return (0.25 * voice * envelope + noise).astype(np.float32)


def write_wav(path: str, audio: np.ndarray, form: str) -> np.ndarray:
    """Writes the WAV and returns the samples as a reader decodes them."""
    if form == "pcm16":
        pcm = np.clip(np.round(audio * 32767), -32768, 32767).astype("<i2")
        with wave.open(path, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(ref.SAMPLE_RATE)
            w.writeframes(pcm.tobytes())
        return pcm.astype(np.float64) / 32768.0
    data = audio.astype("<f4").tobytes()
    fmt = struct.pack("<HHIIHH", 3, 1, ref.SAMPLE_RATE, ref.SAMPLE_RATE * 4, 4, 32)
    with open(path, "wb") as f:  # IEEE float WAV, which Python's wave module cannot write
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(data)) + data)
    return audio.astype(np.float64)


def run_cli(cli: str, args: list[str]) -> dict:
    cmd = [cli, "--device", "cpu", "--compute-type", "float32", "--threads", "2"] + args
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} exited with {proc.returncode}:\n{proc.stderr}")
    try:
        return json.loads(proc.stdout)
    except json.JSONDecodeError as e:
        raise RuntimeError(f"{' '.join(cmd)} printed no JSON object ({e}):\n{proc.stdout[:500]}")


def rel_max_diff(got, want) -> float:
    got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
    if got.shape != want.shape:
        return float("inf")
    return float(np.abs(got - want).max() / max(1.0, np.abs(want).max()))


def check_encoder(what, dumped_path, want):
    got = np.load(dumped_path)
    shape_ok = got.shape == (1,) + want.shape and got.dtype == np.float32
    err = float(np.abs(got[0] - want).max() / np.abs(want).max()) if shape_ok else float("inf")
    check(what, shape_ok and err <= RTOL,
          f"shape {got.shape} {got.dtype}, max diff / max |ref| {err:.1e}")


def check_greedy(what, model, enc, window, ref_prompt):
    check(f"{what}: prompt", window["prompt"][-len(ref_prompt):] == ref_prompt,
          f"{window['prompt'][-6:]} ends with {ref_prompt}")
    prompt = window["prompt"]
    got = window["tokens"]
    want = model.greedy(enc, prompt, MAX_NEW_TOKENS)
    # Steps whose two best candidates are closer than twice the logit tolerance: there
    # either order is right, and the sequences may part.
    close = [i for i, s in enumerate(want["steps"])
             if np.diff(np.sort(s["logprobs"])[-2:])[0] < 2 * RTOL * max(1.0, np.abs(s["logits"]).max())]
    decided = close[0] if close else len(want["tokens"]) + 1
    n = min(len(got), decided)
    if close:
        same = got[:n] == want["tokens"][:n] and len(got) <= MAX_NEW_TOKENS
    else:
        same = got == want["tokens"]
    check(f"{what}: greedy tokens", same,
          f"engine {got}, reference {want['tokens']}{' + end' if want['ended'] else ''}"
          + (f", steps from {decided} too close to call" if close else ""))
    if n == len(got) and got == want["tokens"][:n]:
        ended_here = want["ended"] and n == len(want["tokens"])
        steps = want["steps"][:n + (1 if ended_here else 0)]
        chosen = got + ([model.eot] if ended_here else [])
        want_sum = sum(float(s["logprobs"][t]) for s, t in zip(steps, chosen))
        err = abs(window["sum_logprob"] - want_sum) / max(1.0, abs(want_sum))
        check(f"{what}: sum of log-probabilities", err <= RTOL,
              f"engine {window['sum_logprob']:.6f}, reference {want_sum:.6f}")
        want_avg = want_sum / (n + 1)  # faster-whisper's average counts end-of-text
        err = abs(window["avg_logprob"] - want_avg) / max(1.0, abs(want_avg))
        check(f"{what}: average log-probability", err <= RTOL,
              f"engine {window['avg_logprob']:.6f}, reference {want_avg:.6f}")
    nerr = abs(window["no_speech_prob"] - want["no_speech_prob"]) / want["no_speech_prob"]
    check(f"{what}: no-speech probability", nerr <= RTOL,
          f"engine {window['no_speech_prob']:.6e}, reference {want['no_speech_prob']:.6e}")
    check(f"{what}: temperature", window.get("temperature") == 0, str(window.get("temperature")))


def run_case(cli, tmp, index, name, model_args, wav_form, seconds, language):
    print(f"-- {name}")
    folder = os.path.join(tmp, f"model{index}")
    if make_test_model.main([folder] + model_args) != 0:
        raise RuntimeError("make_test_model failed")
    model = ref.Model(folder)
    wav = os.path.join(tmp, f"signal{index}.wav")
    audio = write_wav(wav, test_signal(seconds, index), wav_form)
    feats = ref.log_mel(audio, model.n_mels)
    first = ref.window(feats, 0, model.window_frames)
    enc = model.encode(first)
    prompt = model.prompt(language)

    # Audio in: front end, encoder, first-step logits, greedy decoding window by window.
    enc_path, logits_path = os.path.join(tmp, "enc.npy"), os.path.join(tmp, "logits.npy")
    out = run_cli(cli, ["--model", folder, "--audio", wav, "--language", language,
                        "--beam", "1", "--temperatures", "0", "--no-timestamps",
                        "--max-new-tokens", str(MAX_NEW_TOKENS), "--encoder-stats",
                        "--dump-encoder", enc_path, "--dump-logits", logits_path])
    check_encoder("encoder output from the WAV", enc_path, enc)
    logits = np.load(logits_path)
    want_logits = model.logits(prompt, enc, [-1])[0]
    check("first-step logits", logits.dtype == np.float32 and rel_max_diff(logits, want_logits) <= RTOL,
          f"shape {logits.shape}, max diff {rel_max_diff(logits, want_logits):.1e} "
          f"(max |ref| {np.abs(want_logits).max():.2f})")
    shape = out.get("encoder", {}).get("shape")
    check("encoder figures", shape == [1, model.audio_positions, model.d], f"shape {shape}")
    # Decoding windows hold the frames of whole hops of audio (len // 160), as
    # faster-whisper decodes: the last frame, centred past the end, is left out there
    # (the dumped encoder output above pads the features whole).
    content = feats[:, :-1]
    windows = out["windows"]
    seeks = list(range(0, content.shape[1], model.window_frames))
    check("windows", [w["seek"] for w in windows] == seeks,
          f"seeks {[w['seek'] for w in windows]}, expected {seeks} for {content.shape[1]} frames")
    for w in windows[:len(seeks)]:
        w_enc = model.encode(ref.window(content, w["seek"], model.window_frames))
        check_greedy(f"window at {w['seek']}", model, w_enc, w, prompt)

    # Features in: the encoder alone.
    feats_path = os.path.join(tmp, "features.npy")
    np.save(feats_path, (first[None] if index % 2 == 0 else first).astype(np.float32))
    run_cli(cli, ["--model", folder, "--features", feats_path, "--language", language,
                  "--beam", "1", "--temperatures", "0", "--no-timestamps",
                  "--max-new-tokens", "1", "--dump-encoder", enc_path])
    check_encoder("encoder output from features", enc_path,
                  model.encode(first.astype(np.float32).astype(np.float64)))

    # Language detection.
    out = run_cli(cli, ["--model", folder, "--audio", wav, "--detect-language", "--beam", "1",
                        "--temperatures", "0", "--no-timestamps", "--max-new-tokens", "1"])
    want = model.language_probs(enc)
    got = out.get("language_probs", {})
    worst = max((abs(got[c] - p) - RTOL * p for c, p in want.items() if c in got), default=1.0)
    check("language probabilities", set(got) == set(want) and worst <= 1e-7,
          f"{len(got)} languages (reference {len(want)}), worst excess {worst:.1e}")
    best = max(want, key=want.get)
    margin = want[best] - sorted(want.values())[-2]
    if margin > 10 * RTOL * want[best]:
        check("detected language", out.get("language") == best and
              abs(out.get("language_probability", 0) - want[best]) <= RTOL * want[best],
              f"engine {out.get('language')} {out.get('language_probability')}, "
              f"reference {best} {want[best]:.6f}")


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    cli = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="kivo-engine-ref-") as tmp:
        for index, case in enumerate(CASES):
            try:
                run_case(cli, tmp, index, *case)
            except (RuntimeError, KeyError, OSError, ValueError, subprocess.TimeoutExpired) as e:
                check(case[0], False, f"{type(e).__name__}: {e}")
    print(f"{len(failures)} failed" if failures else "all agree")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
