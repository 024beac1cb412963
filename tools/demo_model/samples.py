"""Writes the sample recordings of the README's main job: one Vietnamese sentence with
English words and one English sentence, spoken by voices training never heard.

    samples.py OUT_DIR
"""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import synth  # noqa: E402

SAMPLES = {
    "vi-en.wav": ([("Anh ơi,", "vi"), ("Docker", "en"), ("bị lỗi rồi, em đang", "vi"),
                   ("push", "en"), ("lên", "vi"), ("GitHub", "en"), (".", "vi")],
                  {"vi_voice": "vi", "variant": "m5", "sentence_lang": "vi"}),
    "en.wav": ([("I'm using Claude Code to merge the pull request.", "en")],
               {"vi_voice": "vi", "variant": "f4", "sentence_lang": "en"}),
}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, (chunks, voice) in SAMPLES.items():
        setting = dict(voice, speed=160, pitch=50, word_gap=0, gap=0.08, lead=0.3, tail=0.4,
                       en_by_vi=False)
        audio, _, _, _ = synth.speak(chunks, setting)
        synth.write_wav(os.path.join(out, name), synth.set_peak(audio, 0.6))
        print(f"{name}: {len(audio) / synth.SR:.1f} s: {' '.join(t for t, _ in chunks)}")


if __name__ == "__main__":
    main()
