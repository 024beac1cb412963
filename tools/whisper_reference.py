#!/usr/bin/python3
"""A plain numpy Whisper, to check the engine's numbers against.

Written for clarity, not speed: every step is the textbook formula, computed in float64
from the model folder's stored weights (float16 and int8 weights are widened exactly;
int8 rows are divided by their stored scale). Decoding recomputes the whole decoder
for every step instead of keeping a cache, so it shares no shortcut with the engine.

    model = Model("path/to/folder")
    feats = log_mel(audio_16k, model.n_mels)           # [n_mels, frames], whole audio
    enc = model.encode(window(feats, 0, model.window_frames))   # [positions, d]
    prompt = model.prompt("en")                        # sot, <|en|>, transcribe, notimestamps
    logits = model.logits(prompt, enc)[-1]             # raw logits of the first step
    probs = model.language_probs(enc)                  # {code: p}
    result = model.greedy(enc, prompt, max_new_tokens=20)

Greedy decoding follows CTranslate2's generate() with beam 1: the model's suppress list
is set to the lowest float32 at every step and the begin list at the first generated
step, the log-probabilities are the log-softmax of the processed logits, end-of-text
stops the sequence (its log-probability counts in the sum, the token is not returned),
and no timestamp rules apply after <|notimestamps|>.

Run as a script to check this reference against the conformance fixture:
    whisper_reference.py --check-oracle ORACLE_DIR
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys

# The matrices here are small: BLAS threads only add overhead (and swamp a CI machine).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ct2_model  # noqa: E402

SAMPLE_RATE = 16000
N_FFT = 400
HOP = 160
LOWEST = float(np.finfo(np.float32).min)  # what CTranslate2 writes into suppressed logits
LN_EPS = 1e-5

_erf = np.vectorize(math.erf, otypes=[np.float64])


def gelu(x):
    return 0.5 * x * (1.0 + _erf(x / math.sqrt(2.0)))


def layer_norm(x, gamma, beta):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + LN_EPS) * gamma + beta


def softmax(x, axis=-1):
    e = np.exp(x - x.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


def log_softmax(x):
    m = x.max()
    return x - (m + np.log(np.exp(x - m).sum()))


# ---------------------------------------------------------------- front end

def _hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    f_sp, min_log_hz, min_log_mel, logstep = 200.0 / 3, 1000.0, 15.0, np.log(6.4) / 27.0
    return np.where(f >= min_log_hz, min_log_mel + np.log(np.maximum(f, min_log_hz) / min_log_hz)
                    / logstep, f / f_sp)


def _mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    f_sp, min_log_hz, min_log_mel, logstep = 200.0 / 3, 1000.0, 15.0, np.log(6.4) / 27.0
    return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), f_sp * m)


def mel_filters(n_mels, sr=SAMPLE_RATE, n_fft=N_FFT):
    """Slaney-scale triangles with Slaney area normalisation, [n_mels, n_fft // 2 + 1]."""
    fft_freqs = np.linspace(0.0, sr / 2.0, n_fft // 2 + 1)
    mel_f = _mel_to_hz(np.linspace(_hz_to_mel(0.0), _hz_to_mel(sr / 2.0), n_mels + 2))
    fdiff = np.diff(mel_f)
    ramps = mel_f[:, None] - fft_freqs[None, :]
    lower = -ramps[:-2] / fdiff[:-1, None]
    upper = ramps[2:] / fdiff[1:, None]
    weights = np.maximum(0.0, np.minimum(lower, upper))
    return weights * (2.0 / (mel_f[2:] - mel_f[:-2]))[:, None]


def log_mel(audio, n_mels=80):
    """Features of the whole audio, [n_mels, len(audio) // 160 + 1], float64."""
    x = np.asarray(audio, dtype=np.float64)
    if x.ndim != 1:
        raise ValueError("audio must be one channel")
    x = np.concatenate([x, np.zeros(HOP)])
    x = np.pad(x, N_FFT // 2, mode="reflect")
    n_frames = 1 + (len(x) - N_FFT) // HOP
    frames = np.stack([x[i * HOP:i * HOP + N_FFT] for i in range(n_frames)])
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(N_FFT) / N_FFT)  # periodic Hann
    power = np.abs(np.fft.rfft(frames * window, axis=1)) ** 2
    power = power[:-1]  # the last frame is dropped
    mel = mel_filters(n_mels) @ power.T
    log_spec = np.log10(np.maximum(mel, 1e-10))
    log_spec = np.maximum(log_spec, log_spec.max() - 8.0)
    return (log_spec + 4.0) / 4.0


def window(features, seek, frames):
    """One decoding window: `frames` feature frames from `seek`, padded with 0.0."""
    out = np.zeros((features.shape[0], frames))
    part = features[:, seek:seek + frames]
    out[:, :part.shape[1]] = part
    return out


# ---------------------------------------------------------------- the network

def _linear(x, w, prefix):
    return x @ w[prefix + "/weight"].T + w[prefix + "/bias"]


def _conv1d(x, weight, bias, stride):
    """x [channels, frames]; kernel 3, padding 1 -> [out channels, frames / stride]."""
    padded = np.pad(x, ((0, 0), (1, 1)))
    out_frames = (x.shape[1] - 1) // stride + 1
    starts = np.arange(out_frames) * stride
    # patches[t, c, k] = padded[c, starts[t] + k]
    patches = np.stack([padded[:, starts + k] for k in range(3)], axis=2).transpose(1, 0, 2)
    return np.tensordot(weight, patches, axes=([1, 2], [1, 2])) + bias[:, None]


def _attention(q, k, v, heads, causal=False):
    n, d = q.shape
    dh = d // heads
    out = np.empty_like(q)
    for h in range(heads):
        s = slice(h * dh, (h + 1) * dh)
        scores = q[:, s] @ k[:, s].T / math.sqrt(dh)
        if causal:
            scores = scores + np.triu(np.full((n, k.shape[0]), -np.inf), 1)
        out[:, s] = softmax(scores) @ v[:, s]
    return out


class Model:
    def __init__(self, folder):
        self.folder = folder
        bin_ = ct2_model.read_model_bin(os.path.join(folder, "model.bin"))
        raw = dict(bin_.variables)
        for alias, target in bin_.aliases.items():
            raw[alias] = raw[target]
            if target + "_scale" in raw:
                raw[alias + "_scale"] = raw[target + "_scale"]
        w = {}
        for name, value in raw.items():
            if name.endswith("_scale"):
                continue
            value = value.astype(np.float64)
            if name + "_scale" in raw:
                scale = raw[name + "_scale"].astype(np.float64)
                value = (value.reshape(value.shape[0], -1) / scale[:, None]).reshape(value.shape)
            w[name] = value
        self.w = w
        self.heads = int(w["encoder/num_heads"])
        self.d = w["encoder/conv1/bias"].shape[0]
        self.n_mels = w["encoder/conv1/weight"].shape[1]
        self.audio_positions = w["encoder/position_encodings/encodings"].shape[0]
        self.window_frames = 2 * self.audio_positions
        self.encoder_layers = sum(1 for k in w if k.startswith("encoder/") and k.endswith("ffn/linear_0/bias"))
        self.decoder_layers = sum(1 for k in w if k.startswith("decoder/") and k.endswith("ffn/linear_0/bias"))

        vocab_json = os.path.join(folder, "vocabulary.json")
        if os.path.exists(vocab_json):
            with open(vocab_json, encoding="utf-8") as f:
                self.vocabulary = json.load(f)
        else:
            with open(os.path.join(folder, "vocabulary.txt"), encoding="utf-8") as f:
                self.vocabulary = f.read().split("\n")[:-1]
        with open(os.path.join(folder, "config.json"), encoding="utf-8") as f:
            self.config = json.load(f)
        self.ids = {t: i for i, t in enumerate(self.vocabulary)}
        self.sot = self.ids["<|startoftranscript|>"]
        self.eot = self.ids["<|endoftext|>"]
        self.no_speech = self.ids.get("<|nospeech|>", self.ids.get("<|nocaptions|>"))
        self.lang_ids = self.config["lang_ids"]
        self.suppress = np.array(self.config["suppress_ids"], dtype=np.int64)
        self.suppress_begin = np.array(self.config["suppress_ids_begin"], dtype=np.int64)

    def language_code(self, token_id):
        return self.vocabulary[token_id][2:-2]

    def prompt(self, language, task="transcribe", timestamps=False):
        ids = [self.sot, self.ids[f"<|{language}|>"], self.ids[f"<|{task}|>"]]
        return ids if timestamps else ids + [self.ids["<|notimestamps|>"]]

    def encode(self, features):
        """features [n_mels, window_frames] -> [positions, d]."""
        w = self.w
        if features.shape != (self.n_mels, self.window_frames):
            raise ValueError(f"features {features.shape}, expected {(self.n_mels, self.window_frames)}")
        x = gelu(_conv1d(np.asarray(features, np.float64), w["encoder/conv1/weight"],
                         w["encoder/conv1/bias"], 1))
        x = gelu(_conv1d(x, w["encoder/conv2/weight"], w["encoder/conv2/bias"], 2))
        x = x.T + w["encoder/position_encodings/encodings"]
        for n in range(self.encoder_layers):
            p = f"encoder/layer_{n}"
            h = layer_norm(x, w[f"{p}/self_attention/layer_norm/gamma"],
                           w[f"{p}/self_attention/layer_norm/beta"])
            q, k, v = np.split(_linear(h, w, f"{p}/self_attention/linear_0"), 3, axis=1)
            x = x + _linear(_attention(q, k, v, self.heads), w, f"{p}/self_attention/linear_1")
            x = x + self._ffn(x, p)
        return layer_norm(x, w["encoder/layer_norm/gamma"], w["encoder/layer_norm/beta"])

    def _ffn(self, x, p):
        w = self.w
        h = layer_norm(x, w[f"{p}/ffn/layer_norm/gamma"], w[f"{p}/ffn/layer_norm/beta"])
        return _linear(gelu(_linear(h, w, f"{p}/ffn/linear_0")), w, f"{p}/ffn/linear_1")

    def logits(self, tokens, enc, positions=None):
        """Raw logits at `positions` (default: all) of `tokens`, [positions, vocab]."""
        w = self.w
        x = w["decoder/embeddings/weight"][tokens] + \
            w["decoder/position_encodings/encodings"][:len(tokens)]
        for n in range(self.decoder_layers):
            p = f"decoder/layer_{n}"
            h = layer_norm(x, w[f"{p}/self_attention/layer_norm/gamma"],
                           w[f"{p}/self_attention/layer_norm/beta"])
            q, k, v = np.split(_linear(h, w, f"{p}/self_attention/linear_0"), 3, axis=1)
            x = x + _linear(_attention(q, k, v, self.heads, causal=True), w,
                            f"{p}/self_attention/linear_1")
            h = layer_norm(x, w[f"{p}/attention/layer_norm/gamma"],
                           w[f"{p}/attention/layer_norm/beta"])
            q = _linear(h, w, f"{p}/attention/linear_0")
            k, v = np.split(_linear(enc, w, f"{p}/attention/linear_1"), 2, axis=1)
            x = x + _linear(_attention(q, k, v, self.heads), w, f"{p}/attention/linear_2")
            x = x + self._ffn(x, p)
        x = layer_norm(x, w["decoder/layer_norm/gamma"], w["decoder/layer_norm/beta"])
        if positions is not None:
            x = x[positions]
        return x @ w["decoder/projection/weight"].T

    def language_probs(self, enc):
        """Softmax over the language tokens of the logits after <|startoftranscript|>."""
        logits = self.logits([self.sot], enc)[0][self.lang_ids]
        return {self.language_code(i): float(p) for i, p in zip(self.lang_ids, softmax(logits))}

    def no_speech_prob(self, enc, prompt):
        """Softmax of the raw logits at the <|startoftranscript|> position, at no-speech."""
        logits = self.logits(prompt, enc, [prompt.index(self.sot)])[0]
        return float(softmax(logits)[self.no_speech])

    def greedy(self, enc, prompt, max_new_tokens):
        """{"tokens", "sum_logprob", "ended", "no_speech_prob", "steps": [{"logits", "logprobs"}]}"""
        tokens = list(prompt)
        result = {"tokens": [], "sum_logprob": 0.0, "ended": False, "steps": [],
                  "no_speech_prob": self.no_speech_prob(enc, prompt)}
        for step in range(max_new_tokens):
            logits = self.logits(tokens, enc, [-1])[0]
            processed = logits.copy()
            processed[self.suppress] = LOWEST
            if step == 0:
                processed[self.suppress_begin] = LOWEST
            logprobs = log_softmax(processed)
            chosen = int(np.argmax(logprobs))
            result["steps"].append({"logits": logits, "logprobs": logprobs})
            result["sum_logprob"] += float(logprobs[chosen])
            if chosen == self.eot:
                result["ended"] = True
                break
            tokens.append(chosen)
            result["tokens"].append(chosen)
        return result


def ct2_max_new_tokens(max_length, prompt_length):
    """How many tokens CTranslate2's Whisper generate() allows for a given max_length."""
    return min(max_length // 2, max_length - (prompt_length - 1))


# ---------------------------------------------------------------- self-check

def _stats(a):
    a = np.asarray(a, np.float64).ravel()
    weights = ((np.arange(a.size) % 1009) + 1) / 1009.0
    return {"mean": a.mean(), "std": a.std(), "mean_abs": np.abs(a).mean(), "min": a.min(),
            "max": a.max(), "weighted_sum_mod1009": float((a * weights).sum())}


def check_oracle(oracle_dir, out=sys.stdout) -> bool:
    """Compares this reference with CTranslate2's recorded results; True when all agree."""
    ok = True

    def report(what, good, detail):
        nonlocal ok
        ok &= bool(good)
        print(f"{'ok  ' if good else 'FAIL'} {what}: {detail}", file=out)

    model = Model(os.path.join(oracle_dir, "model"))
    audio = np.load(os.path.join(oracle_dir, "features", "speech_audio16k.npy"))
    feats = log_mel(audio, model.n_mels)
    expected = np.load(os.path.join(oracle_dir, "features", "speech.npy"))[0]
    ours = window(feats, 0, model.window_frames)
    err = float(np.abs(ours - expected).max())
    report("log-mel of speech_audio16k", err < 1e-4, f"max abs diff {err:.2e}, {feats.shape[1]} frames")

    for name in ("zeros", "random", "speech"):
        with open(os.path.join(oracle_dir, "expected", f"{name}_float32.json")) as f:
            exp = json.load(f)
        feats = np.load(os.path.join(oracle_dir, "features", f"{name}.npy"))[0]
        enc = model.encode(feats)
        enc_exp = np.load(os.path.join(oracle_dir, "expected", f"{name}_float32_encoder.npy"))[0]
        rel = float(np.abs(enc - enc_exp).max() / np.abs(enc_exp).max())
        stats, stats_exp = _stats(enc), exp["encoder_output"]["stats"]
        stat_err = max(abs(stats[k] - stats_exp[k]) / max(1.0, abs(stats_exp[k])) for k in stats)
        report(f"{name} encoder", rel < 1e-5 and stat_err < 1e-5,
               f"max diff / max |v| {rel:.2e}, stats {stat_err:.2e}")

        probs = model.language_probs(enc)
        perr = max(abs(probs[k[2:-2]] - p) for k, p in exp["detect_language_all"].items())
        report(f"{name} language probabilities", perr < 1e-6 and len(probs) == len(exp["detect_language_all"]),
               f"max abs diff {perr:.2e}")

        g = exp["generate_beam1"]
        prompt = exp["prompt_ids"]
        res = model.greedy(enc, prompt, ct2_max_new_tokens(g["max_length"], len(prompt)))
        ids_ok = res["tokens"] == g["sequences_ids"][0]
        score = res["sum_logprob"] / len(res["tokens"])
        serr = abs(score - g["scores"][0])
        nerr = abs(res["no_speech_prob"] - g["no_speech_prob"])
        step_err = 0.0
        for st, st_exp in zip(res["steps"], g["steps"]):
            for tid, logit, logprob in st_exp["top5_id_logit_logprob"]:
                step_err = max(step_err, abs(st["logits"][tid] - logit), abs(st["logprobs"][tid] - logprob))
        report(f"{name} greedy", ids_ok and serr < 1e-5 and nerr < 1e-7 and step_err < 1e-4,
               f"{len(res['tokens'])} ids {'equal' if ids_ok else 'DIFFER'}"
               f"{' + end' if res['ended'] else ''}, score diff {serr:.1e}, no-speech diff {nerr:.1e},"
               f" step logits/logprobs diff {step_err:.1e}")
    return ok


def main(argv=None):
    ap = argparse.ArgumentParser(description="numpy reference for Whisper models")
    ap.add_argument("--check-oracle", metavar="DIR", required=True,
                    help="compare with CTranslate2's results in DIR (model/, features/, expected/)")
    args = ap.parse_args(argv)
    return 0 if check_oracle(args.check_oracle) else 1


if __name__ == "__main__":
    sys.exit(main())
