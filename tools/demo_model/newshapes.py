"""Held-out sentences in shapes that training never makes.

Training hears the templates of corpus.py and the loose draws of corpus.LooseGenerator;
this module is neither, and data.py never draws a training sentence from it. Its shapes
use only words of the lexicon, in orders a user might dictate that no template fixes, so
that the held-out score says whether the model hears words or recalls sentences.
"""

from __future__ import annotations

import random

import corpus

VI_SHAPES = [
    "{NGUOI} và {NGUOI} sẽ {VIEC} ở {DIA_DIEM}.",
    "{DO_VAT} của {NGUOI} {TINH} từ {THOI_GIAN}.",
    "Lúc {GIO} {XUNG} phải {VIEC} rồi mới {VIEC}.",
    "{XUNG} cần {N} {DO_VAT} cho {NGUOI}.",
    "Sau khi {VIEC}, {NGUOI} nên {VIEC} ở {DIA_DIEM}.",
    "{THOI_GIAN} ở {DIA_DIEM} có {N} người muốn {VIEC}.",
    "Không phải {DO_VAT} {TINH} mà là {DO_VAT}.",
    "{NGUOI} hỏi {XUNG} có {VIEC} {THOI_GIAN} không.",
    "{DIA_DIEM} {TINH}, {XUNG} đi {DIA_DIEM} nhé.",
    "Vì {DO_VAT} {TINH} nên {THOI_GIAN} {NGUOI} {VIEC}.",
    "{XUNG} {THOI_GIAN} {VIEC}, {THOI_GIAN} {VIEC}.",
    "Đừng {VIEC} trước {GIO}, {NGUOI} ơi.",
]
MIX_SHAPES = [
    "<{TECH}> và <{TECH}> đều {TINH} {THOI_GIAN}.",
    "{NGUOI} {VIEC_EN} trên <{TECH}> lúc {GIO}.",
    "Trước khi {VIEC_EN}, {XUNG} mở <{TECH}>.",
    "{DO_VAT} ở trên <{TECH}> {TINH}, {NGUOI} ơi.",
    "{THOI_GIAN} {XUNG} {VIEC} rồi {VIEC_EN}.",
    "Có {N} cái <{TECH_WORD}> trên <{TECH}> {TINH}.",
    "{XUNG} không {VIEC_EN} được vì <{TECH}> {TINH}.",
    "<{TECH_WORD}> của {NGUOI} {TINH} từ {THOI_GIAN}.",
    "Ở {DIA_DIEM} {XUNG} dùng <{TECH}> để {VIEC_EN}.",
    "{NGUOI} nhờ {XUNG} {VIEC_EN} và {VIEC}.",
]
EN_SHAPES = [
    "{PERSON} and {PERSON} will {ACTION} at {PLACE}.",
    "{TIME_EN} {OBJ} was {ADJ}, so {PERSON} could {ACTION}.",
    "At {CLOCK} we should {ACTION} and then {ACTION}.",
    "Why did {PERSON} {ACTION} with {TECH}?",
    "{OBJ} in {PLACE} is {ADJ} again.",
    "Please tell {PERSON} to {ACTION} {TIME_EN}.",
    "{N} people at {PLACE} want to {ACTION}.",
    "{TECH} is {ADJ}, but {OBJ} is {ADJ}.",
    "Before we {ACTION}, {PERSON} can {ACTION}.",
    "I think {PERSON} is at {PLACE} {TIME_EN}.",
    "Could we {ACTION} in {TECH} {TIME_EN}?",
    "{OBJ} and {OBJ} are {ADJ} now.",
]


class ShapeGenerator:
    """Held-out sentences; the same seed gives the same sequence."""

    def __init__(self, seed: int):
        self.rng = random.Random(seed)
        self.fill = corpus.Generator(seed + 7)
        self.fill.rng = self.rng

    def sentence(self, kind: str) -> tuple[str, list[tuple[str, str]]]:
        rng = self.rng
        shapes = {"vi": VI_SHAPES, "mix": MIX_SHAPES, "en": EN_SHAPES}[kind]
        template = rng.choice(shapes)
        template = template.replace("{TIME_EN}", "{TIME}").replace(
            "{TECH_WORD}", rng.choice(["pull request", "branch", "file", "log", "slide",
                                       "email", "link", "prompt", "unit test"]))
        lang = corpus.sentence_language(kind)
        raw = self.fill._fill(template, lang)
        return corpus._chunks_of(raw, lang)


if __name__ == "__main__":
    g = ShapeGenerator(5)
    for k in corpus.KINDS:
        for _ in range(5):
            print(k, g.sentence(k)[0])
