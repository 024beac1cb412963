"""Speech from espeak-ng at 16 kHz, and the noise that is laid over it.

Needs only numpy and espeak-ng's library, so that the held-out test can make its audio
on a machine without the training libraries. espeak-ng's output is deterministic for a
given version, and every random choice here comes from a seeded generator.
"""

from __future__ import annotations

import ctypes
import os
import pickle
import re
import threading
import wave

import numpy as np

SR = 16000
ESPEAK_SR = 22050

VI_VOICES = ["vi", "vi-vn-x-central", "vi-vn-x-south"]
EN_VOICE = "en-us"

# espeak-ng's voice variants, split once: the held-out set is spoken only with variants
# that training never heard. ("Andrea" is left out: espeak-ng 1.51 crashes on it with the
# Vietnamese voice at high speeds.)
TRAIN_VARIANTS = ["m1", "m2", "m3", "m4", "m6", "m7", "m8", "f1", "f2", "f3", "f5", "adam",
                  "Alex", "Andy", "Annie", "belinda", "benjamin", "caleb", "david", "ed",
                  "edward", "Gene2", "john", "linda", "max", "Michael", "paul", "rob",
                  "robert", "steph", "travis", "victor", "zac", "klatt", "klatt3", "klatt4",
                  "shelby", "Alicia", "Lee", "Mario", "pablo", "quincy", "iven2",
                  # More speakers for the model that must hear words, not sentences.
                  "Denis", "Diogo", "Henrique", "Hugo", "Jacky", "Marco", "Mike", "Nguyen",
                  "Storm", "anika", "antonio", "boris", "edward2", "gustave", "iven3",
                  "klatt5", "klatt6", "marcelo", "michel", "miguel", "pedro", "sandro",
                  "steph3", "grandma", "grandpa"]
HELDOUT_VARIANTS = ["m5", "f4", "iven", "aunty", "klatt2", "norbert", "Gene", "steph2"]


class _Event(ctypes.Structure):
    """espeak_EVENT of speak_lib.h."""
    _fields_ = [("type", ctypes.c_int), ("unique_identifier", ctypes.c_uint),
                ("text_position", ctypes.c_int), ("length", ctypes.c_int),
                ("audio_position", ctypes.c_int), ("sample", ctypes.c_int),
                ("user_data", ctypes.c_void_p), ("id", ctypes.c_char * 8)]


_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_short), ctypes.c_int,
                             ctypes.POINTER(_Event))
_EVENT_END_OF_LIST, _EVENT_PHONEME = 0, 7
_SYNCHRONOUS, _PHONEME_EVENTS, _DONT_EXIT = 2, 0x0001, 0x8000
_RATE, _PITCH, _WORDGAP = 1, 3, 7
_POS_CHARACTER, _CHARS_UTF8, _END_PAUSE = 1, 1, 0x1000


class _Espeak:
    """libespeak-ng, synthesising into memory. It is the library the espeak-ng program
    runs, called as the program calls it, so the audio is the same to the sample; it also
    says when each phoneme starts, which the program does not.

    The library keeps state from one utterance to the next (one sentence read twice in a
    row came out a few samples apart), so each utterance is spoken by a fresh copy of this
    process (a fork) in which the library is set up but has never spoken: the audio is
    then the same whatever was spoken before, as the program's is. Threads take turns."""

    def __init__(self):
        self.lib = ctypes.CDLL("libespeak-ng.so.1")
        if self.lib.espeak_Initialize(_SYNCHRONOUS, 0, None, _PHONEME_EVENTS | _DONT_EXIT) != ESPEAK_SR:
            raise RuntimeError(f"libespeak-ng does not synthesise at {ESPEAK_SR} Hz")
        self.pcm: list[np.ndarray] = []
        self.phonemes: list[tuple[int, int, bytes]] = []
        self.callback = _CALLBACK(self._take)  # kept alive as long as the library holds it
        self.turn = threading.Lock()
        self.lib.espeak_SetSynthCallback(self.callback)

    def _take(self, wav, n, events):
        if wav and n > 0:
            self.pcm.append(np.ctypeslib.as_array(wav, shape=(n,)).copy())
        i = 0
        while events[i].type != _EVENT_END_OF_LIST:
            e = events[i]
            if e.type == _EVENT_PHONEME:
                self.phonemes.append((e.sample, e.text_position - 1, e.id.split(b"\0")[0]))
            i += 1
        return 0

    def say(self, text: str, voice: str, speed: int, pitch: int, word_gap: int):
        with self.turn:
            read, write = os.pipe()
            pid = os.fork()
            if pid == 0:
                try:
                    os.close(read)
                    try:
                        answer = ("spoken", self._say(text, voice, speed, pitch, word_gap))
                    except RuntimeError as e:
                        answer = ("failed", str(e))
                    with os.fdopen(write, "wb") as out:
                        out.write(pickle.dumps(answer))
                finally:
                    os._exit(0)
            os.close(write)
            with os.fdopen(read, "rb") as f:
                data = f.read()
            os.waitpid(pid, 0)
        if not data:
            raise RuntimeError(f"espeak-ng stopped on {text!r}")
        kind, value = pickle.loads(data)
        if kind == "failed":
            raise RuntimeError(value)
        return value

    def _say(self, text: str, voice: str, speed: int, pitch: int, word_gap: int):
        self.pcm, self.phonemes = [], []
        if self.lib.espeak_SetVoiceByName(voice.encode()) != 0:
            raise RuntimeError(f"espeak-ng has no voice {voice!r}")
        for parameter, value in ((_RATE, speed), (_PITCH, pitch), (_WORDGAP, word_gap)):
            self.lib.espeak_SetParameter(parameter, value, 0)
        data = text.encode("utf-8")
        if self.lib.espeak_Synth(data, len(data) + 1, 0, _POS_CHARACTER, 0,
                                 _CHARS_UTF8 | _END_PAUSE, None, None) != 0 \
                or self.lib.espeak_Synchronize() != 0:
            raise RuntimeError(f"espeak-ng failed on {text!r}")
        audio = np.concatenate(self.pcm) if self.pcm else np.zeros(0, np.int16)
        return audio, self.phonemes


_engine: _Espeak | None = None
_engine_made = threading.Lock()


def _espeak_engine() -> _Espeak:
    global _engine
    with _engine_made:
        if _engine is None:
            _engine = _Espeak()
        return _engine


def espeak_available() -> bool:
    try:
        _espeak_engine()
    except (OSError, RuntimeError):
        return False
    return True


def _has_sound(text: str) -> bool:
    return re.search(r"\w", text) is not None


def spoken_words(text: str) -> list[tuple[int, int]]:
    """The character spans of the words that are spoken: runs without white space that
    hold a letter or a digit."""
    return [m.span() for m in re.finditer(r"\S+", text) if _has_sound(m.group())]


def espeak(text: str, voice: str, speed: int, pitch: int, word_gap: int = 0):
    """One utterance at espeak's own rate -> (float32 audio, [(first, end) sample of each
    of `spoken_words`, or None where espeak said nothing for it]). A word spans its
    phonemes; the pauses between words belong to none."""
    pcm, phonemes = _espeak_engine().say(text, voice, speed, pitch, word_gap)
    words = spoken_words(text)
    spans: list[list[int] | None] = [None] * len(words)
    for k, (at, char, name) in enumerate(phonemes):
        if name.startswith(b"_"):
            continue
        end = phonemes[k + 1][0] if k + 1 < len(phonemes) else len(pcm)
        for w, (a, b) in enumerate(words):
            if a <= char < b:
                span = spans[w]
                spans[w] = [at, end] if span is None else [min(span[0], at), max(span[1], end)]
                break
    return pcm.astype(np.float32) / 32768.0, [tuple(s) if s else None for s in spans]


def resample(x: np.ndarray, src: int, dst: int) -> np.ndarray:
    """Band-limited resampling through the spectrum (clips are short and start and end
    in silence, so the implied periodicity does no harm)."""
    if len(x) == 0 or src == dst:
        return x.astype(np.float32)
    n_out = int(round(len(x) * dst / src))
    spec = np.fft.rfft(x.astype(np.float64))
    keep = n_out // 2 + 1
    if keep <= len(spec):
        spec = spec[:keep]
    else:
        spec = np.concatenate([spec, np.zeros(keep - len(spec), spec.dtype)])
    return (np.fft.irfft(spec, n_out) * (n_out / len(x))).astype(np.float32)


def trim(x: np.ndarray, threshold: float = 0.004) -> tuple[np.ndarray, int]:
    """-> (x without its silent ends, where the kept part starts)."""
    loud = np.nonzero(np.abs(x) > threshold)[0]
    if len(loud) == 0:
        return x[:0], 0
    first = max(0, int(loud[0]) - 80)
    return x[first:loud[-1] + 160], first


def speak(chunks, setting: dict):
    """Chunks [(text, lang)] spoken with one setting -> (audio at 16 kHz, speech start,
    speech end in samples, the (first, end) sample of each spoken word of the chunks in
    order, or None for a word espeak said nothing for).

    setting: vi_voice, variant, speed, pitch, word_gap, gap (seconds between chunks),
    lead and tail (seconds of silence), en_by_vi (English words read by the
    Vietnamese voice, as some speakers do)."""
    lead = int(setting["lead"] * SR)
    gap = np.zeros(int(setting["gap"] * SR), np.float32)
    body, words, at = [], [], lead
    for text, lang in chunks:
        if not _has_sound(text):
            continue
        english = lang == "en" and not (setting.get("sentence_lang") == "vi"
                                         and setting.get("en_by_vi"))
        voice = (EN_VOICE if english else setting["vi_voice"]) + "+" + setting["variant"]
        audio, spans = espeak(text, voice, setting["speed"], setting["pitch"], setting["word_gap"])
        piece, first = trim(resample(audio, ESPEAK_SR, SR))
        if body:
            body.append(gap)
            at += len(gap)
        for span in spans:
            if span is None:
                words.append(None)
                continue
            s, e = (int(round(v * SR / ESPEAK_SR)) - first for v in span)
            s, e = max(0, s), min(len(piece), e)
            words.append((at + s, at + e) if e > s else None)
        body.append(piece)
        at += len(piece)
    speech = np.concatenate(body) if body else np.zeros(0, np.float32)
    tail = np.zeros(int(setting["tail"] * SR), np.float32)
    audio = np.concatenate([np.zeros(lead, np.float32), speech, tail])
    return audio, lead, lead + len(speech), words


# Speeds (words a minute) and pitches: the first held-out set keeps the ranges it was
# first measured with; training and the later sets reach fast and high speakers too.
NARROW = {"speed": (130, 210), "pitch": (25, 75)}
WIDE = {"speed": (120, 265), "pitch": (15, 95)}


def draw_setting(rng: np.random.Generator, variants, sentence_lang: str,
                 ranges: dict = NARROW) -> dict:
    return {
        "vi_voice": str(rng.choice(VI_VOICES)),
        "variant": str(rng.choice(variants)),
        "speed": int(rng.integers(ranges["speed"][0], ranges["speed"][1] + 1)),
        "pitch": int(rng.integers(ranges["pitch"][0], ranges["pitch"][1] + 1)),
        "word_gap": int(rng.choice([0, 0, 0, 1, 2])),
        "gap": float(rng.uniform(0.03, 0.15)),
        "lead": float(rng.uniform(0.05, 0.6)),
        "tail": float(rng.uniform(0.1, 0.5)),
        "en_by_vi": bool(rng.random() < 0.15),
        "sentence_lang": sentence_lang,
    }


# --- noise ------------------------------------------------------------------------------

def _coloured(rng: np.random.Generator, n: int, kind: str) -> np.ndarray:
    white = rng.standard_normal(n)
    if kind == "white":
        x = white
    else:
        spec = np.fft.rfft(white)
        f = np.arange(len(spec), dtype=np.float64)
        f[0] = 1.0
        spec /= np.sqrt(f) if kind == "pink" else f
        x = np.fft.irfft(spec, n)
    return (x / (np.std(x) + 1e-12)).astype(np.float32)


def _hum(rng: np.random.Generator, n: int) -> np.ndarray:
    t = np.arange(n) / SR
    base = rng.choice([50.0, 60.0])
    x = sum(np.sin(2 * np.pi * base * k * t + rng.uniform(0, 6.3)) / k for k in range(1, 6))
    return (x / (np.std(x) + 1e-12)).astype(np.float32)


def noise(rng: np.random.Generator, n: int, kind: str | None = None) -> np.ndarray:
    """Unit-RMS noise of one of several kinds."""
    kind = kind or str(rng.choice(["white", "pink", "brown", "hum", "pink"]))
    if kind == "hum":
        return _hum(rng, n)
    return _coloured(rng, n, kind)


def add_noise(rng: np.random.Generator, speech: np.ndarray, snr_db: float,
              kind: str | None = None) -> np.ndarray:
    loud = speech[np.abs(speech) > 1e-3]
    level = np.sqrt(np.mean(loud ** 2)) if len(loud) else 0.0
    if level == 0.0:
        return speech
    return speech + noise(rng, len(speech), kind) * level * 10 ** (-snr_db / 20)


def set_peak(x: np.ndarray, peak: float) -> np.ndarray:
    m = float(np.max(np.abs(x))) if len(x) else 0.0
    return x * (peak / m) if m > 0 else x


def non_speech(rng: np.random.Generator, seconds: float) -> np.ndarray:
    """Silence, hiss, hum, tones or clicks: audio in which nobody speaks."""
    n = int(seconds * SR)
    choice = rng.integers(0, 7)
    if choice == 0:
        return np.zeros(n, np.float32)
    if choice == 1:
        return (rng.standard_normal(n) * 10 ** rng.uniform(-5, -3.5)).astype(np.float32)
    if choice == 2:
        t = np.arange(n)
        return (rng.uniform(0.01, 0.3) * np.sin(rng.uniform(0.01, 0.3) * t)).astype(np.float32)
    if choice == 3:
        x = np.zeros(n, np.float32)
        for at in rng.integers(0, max(1, n - 200), size=rng.integers(1, 12)):
            x[at:at + 200] += (rng.standard_normal(200) * np.hanning(200)
                               * rng.uniform(0.05, 0.6)).astype(np.float32)
        return x
    return noise(rng, n) * float(10 ** rng.uniform(-3, -0.7))


def write_wav(path: str, audio: np.ndarray) -> None:
    pcm = np.clip(np.round(audio * 32767.0), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SR)
        w.writeframes(pcm.tobytes())


def read_wav(path: str) -> np.ndarray:
    with wave.open(path) as w:
        if w.getnchannels() != 1 or w.getsampwidth() != 2:
            raise ValueError(f"{path}: expected mono 16-bit PCM")
        data = w.readframes(w.getnframes())
        rate = w.getframerate()
    x = np.frombuffer(data, dtype="<i2").astype(np.float32) / 32768.0
    return resample(x, rate, SR) if rate != SR else x
