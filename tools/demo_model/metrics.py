"""Word and character error rates over normalised text (case, punctuation and spacing
do not count: the program's own punctuation step rewrites those anyway)."""

from __future__ import annotations

import re
import unicodedata


def normalise(text: str) -> str:
    text = unicodedata.normalize("NFC", text).lower()
    text = re.sub(r"(?<=\d):(?=\d)", " ", text)  # 4:30 and "4 30" say the same
    text = re.sub(r"[^\w\s']|_", " ", text)
    return " ".join(text.split())


def edit_distance(a, b) -> int:
    prev = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        cur = [i]
        for j, y in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x != y)))
        prev = cur
    return prev[-1]


class ErrorRate:
    """Accumulates word and character errors over many (reference, hypothesis) pairs."""

    def __init__(self):
        self.word_errors = self.words = self.char_errors = self.chars = 0

    def add(self, reference: str, hypothesis: str) -> int:
        r, h = normalise(reference), normalise(hypothesis)
        we = edit_distance(r.split(), h.split())
        self.word_errors += we
        self.words += len(r.split())
        self.char_errors += edit_distance(r, h)
        self.chars += len(r)
        return we

    @property
    def wer(self) -> float:
        return self.word_errors / max(1, self.words)

    @property
    def cer(self) -> float:
        return self.char_errors / max(1, self.chars)
