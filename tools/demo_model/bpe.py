"""A byte-level BPE vocabulary of our own, with Whisper's special tokens after it.

Ordinary tokens: the 256 byte symbols in GPT-2's order (so the blank is id 220, as the
engine's blank suppression expects), then one token per learnt merge. Specials follow in
Whisper's multilingual layout: "" (marks the vocabulary as multilingual), end of text,
start of transcript, the 99 language tokens, translate, transcribe, start of LM, start
of previous, no-captions (the no-speech token), no-timestamps and 1,501 timestamps.
"""

from __future__ import annotations

import collections
import json
import os
import re
import sys
import unicodedata

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import ct2_model  # noqa: E402

BYTE_SYMBOLS = ct2_model.BYTE_SYMBOLS
BYTE_ORDER = sorted(range(256), key=lambda b: ord(BYTE_SYMBOLS[b]))
SYMBOL_TO_BYTE = {s: b for b, s in enumerate(BYTE_SYMBOLS)}

# GPT-2's pre-tokenizer, with \p{L} and \p{N} spelt for Python's re.
PRETOKENIZE = re.compile(
    r"""'s|'t|'re|'ve|'m|'ll|'d| ?[^\W\d_]+| ?\d+| ?(?:[^\s\w]|_)+|\s+(?!\S)|\s+""")

TIME_STEP = 0.02


def specials() -> list[str]:
    return (["", "<|endoftext|>", "<|startoftranscript|>"]
            + [f"<|{code}|>" for code in ct2_model.LANGUAGES]
            + ["<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>",
               "<|nocaptions|>", "<|notimestamps|>"]
            + [f"<|{i * TIME_STEP:.2f}|>" for i in range(1501)])


def _symbols(word: str) -> tuple[str, ...]:
    return tuple(BYTE_SYMBOLS[b] for b in word.encode("utf-8"))


def pieces(text: str) -> list[str]:
    return PRETOKENIZE.findall(unicodedata.normalize("NFC", text))


def train(texts, n_merges: int) -> list[tuple[str, str]]:
    words = collections.Counter()
    for t in texts:
        words.update(pieces(t))
    seqs = {w: list(_symbols(w)) for w in words}
    merges = []
    for _ in range(n_merges):
        pairs = collections.Counter()
        for w, count in words.items():
            s = seqs[w]
            for a, b in zip(s, s[1:]):
                pairs[a, b] += count
        if not pairs:
            break
        best = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))[0]
        merges.append(best)
        joined = best[0] + best[1]
        for w in words:
            s = seqs[w]
            if len(s) < 2:
                continue
            out, i = [], 0
            while i < len(s):
                if i + 1 < len(s) and s[i] == best[0] and s[i + 1] == best[1]:
                    out.append(joined)
                    i += 2
                else:
                    out.append(s[i])
                    i += 1
            seqs[w] = out
    return merges


class Tokenizer:
    def __init__(self, merges: list[tuple[str, str]]):
        self.merges = [tuple(m) for m in merges]
        self.ranks = {m: i for i, m in enumerate(self.merges)}
        ordinary = [BYTE_SYMBOLS[b] for b in BYTE_ORDER] + [a + b for a, b in self.merges]
        self.vocabulary = ordinary + specials()
        self.ids = {t: i for i, t in enumerate(self.vocabulary) if t}
        if len(self.ids) != len(self.vocabulary) - 1:
            raise ValueError("the merges make a token twice")
        sp = self.ids
        self.eot = sp["<|endoftext|>"]
        self.sot = sp["<|startoftranscript|>"]
        self.transcribe = sp["<|transcribe|>"]
        self.translate = sp["<|translate|>"]
        self.prev = sp["<|startofprev|>"]
        self.no_speech = sp["<|nocaptions|>"]
        self.no_timestamps = sp["<|notimestamps|>"]
        self.timestamp_begin = self.no_timestamps + 1
        self.special_begin = self.eot
        self._cache: dict[str, list[int]] = {}

    def lang(self, code: str) -> int:
        return self.ids[f"<|{code}|>"]

    def _bpe(self, word: str) -> list[int]:
        if word in self._cache:
            return self._cache[word]
        s = list(_symbols(word))
        while len(s) > 1:
            ranked = [(self.ranks.get((a, b), 1 << 30), i) for i, (a, b) in enumerate(zip(s, s[1:]))]
            rank, i = min(ranked)
            if rank == 1 << 30:
                break
            s[i:i + 2] = [s[i] + s[i + 1]]
        out = [self.ids[t] for t in s]
        self._cache[word] = out
        return out

    def encode(self, text: str) -> list[int]:
        return [i for p in pieces(text) for i in self._bpe(p)]

    def decode(self, ids) -> str:
        data = bytearray()
        for i in ids:
            if i < self.special_begin:
                data += bytes(SYMBOL_TO_BYTE[c] for c in self.vocabulary[i])
        return data.decode("utf-8", errors="replace")

    def timestamp(self, seconds: float) -> int:
        return self.timestamp_begin + min(1500, max(0, int(round(seconds / TIME_STEP))))

    def save(self, path: str) -> None:
        with open(path, "w", encoding="utf-8") as f:
            json.dump([" ".join(m) for m in self.merges], f, ensure_ascii=False, indent=0)

    @classmethod
    def load(cls, path: str) -> "Tokenizer":
        with open(path, encoding="utf-8") as f:
            return cls([tuple(m.split(" ")) for m in json.load(f)])
