"""Write and read Whisper models in CTranslate2's folder layout.

A model folder holds ``model.bin`` (binary version 6, spec "WhisperSpec" revision 3),
``config.json``, ``vocabulary.json`` or ``vocabulary.txt``, optionally ``tokenizer.json``,
and ``preprocessor_config.json``. Everything here is plain numpy, so test-model makers,
trainers and reference implementations can share one writer.

Stable API
----------
write_model(folder, weights, *, num_heads, vocabulary, n_mels=80, chunk_length=30,
            dtype="float16", vocab_form="json", tokenizer=None, alignment_heads=None,
            lang_ids=None, suppress_ids=None, suppress_ids_begin=None) -> dict
    ``weights`` maps CTranslate2 variable names ("encoder/conv1/weight", ...) to float
    arrays (cast to float32 first). The scalar variables ("decoder/num_heads",
    "decoder/scale_embeddings", ...) are added by the writer; "decoder/projection/weight"
    may be left out (it is always stored as an alias of "decoder/embeddings/weight", and
    if given must equal it). Every other Whisper variable must be present with a shape
    that fits the others; a missing, unknown or misshapen variable raises ValueError.
    ``dtype``: "float32", "float16", or "int8" (every variable whose name ends in
    "weight" is stored as int8 with a float32 "<name>_scale" of 127 / max|row|, the
    other float variables as float32). Identical non-scalar arrays are stored once,
    under the name that sorts first; the later names become aliases.
    ``vocab_form``: "json" (vocabulary.json) or "txt" (vocabulary.txt).
    ``tokenizer``: None (no tokenizer.json) or {"merges": ["a b", ...]}; a byte-level
    BPE tokenizer.json is then built from the vocabulary and these merges, with every
    "<|...|>" token and the end-of-text token as added special tokens.
    ``alignment_heads`` ([[layer, head], ...]) defaults to every head of the second
    half of the decoder layers; ``lang_ids`` to the ids of the language tokens found in
    the vocabulary; ``suppress_ids`` to Whisper's list (its ordinary ids plus the
    start-of-transcript, task, start-of-LM, start-of-previous and no-speech tokens, found
    by name); ``suppress_ids_begin`` to [220, <|endoftext|>].
    ``chunk_length`` is the window in seconds (a multiple of 0.02); the encoder's
    position table must have chunk_length * 50 rows.
    Returns a summary: {"d_model", "encoder_layers", "decoder_layers", "vocab_size",
    "audio_positions", "text_positions", "aliases"}.

whisper_vocabulary(kind="multilingual", ordinary_tokens=None) -> list[str]
    Whisper's token list with its special tokens at their real ids. "multilingual":
    51,865 entries, "" at 50256, <|endoftext|> 50257, <|startoftranscript|> 50258, the
    99 languages from 50259, <|translate|> 50358 ... <|nocaptions|> 50362,
    <|notimestamps|> 50363, <|0.00|> ... <|30.00|> from 50364. "large-v3": 51,866
    entries, <|yue|> added after the 99 languages, the later ids shifted by one and
    <|nospeech|> in place of <|nocaptions|>. The 50,256 ordinary tokens are
    ``ordinary_tokens`` (padded with synthetic ones when shorter), else synthetic.

synthetic_bpe(count=ORDINARY_TOKENS) -> (tokens, merges)
    ``count`` byte-level tokens: the 256 byte symbols in GPT-2 order, then word-like
    pieces each built by one merge of two earlier tokens; ``merges`` ("a b" strings,
    in rank order) build every token after the first 256.

LANGUAGES, LANGUAGES_V3: Whisper's language codes in token order (99; 100 with "yue").
BYTE_SYMBOLS: the 256 byte-level symbols, indexed by byte value.
sinusoids(length, channels) -> float32 [length, channels]: Whisper's encoder positions.
read_model_bin(path) -> ModelBin(version, spec_name, revision, variables, aliases):
    variables in file order (name -> numpy array of the stored dtype, scalars 0-d),
    aliases as {alias: target}. Raises ValueError for a truncated or foreign file.
"""

from __future__ import annotations

import hashlib
import json
import os
import struct
from typing import NamedTuple

import numpy as np

BINARY_VERSION = 6
SPEC_NAME = "WhisperSpec"
SPEC_REVISION = 3

SAMPLE_RATE = 16000
HOP_LENGTH = 160
N_FFT = 400

LANGUAGES = (
    "en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta "
    "no th ur hr bg lt la mi ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk "
    "sq sw gl mr pa si km sn yo so af oc ka be tg sd gu am yi lo uz fo ht ps tk nn mt sa lb "
    "my bo tl mg as tt haw ln ha ba jw su"
).split()
LANGUAGES_V3 = LANGUAGES + ["yue"]

# Ids below the specials that Whisper suppresses by default (symbols, brackets and the
# like in its byte-level vocabulary); the special ids are added by name.
_SUPPRESS_ORDINARY = [
    1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58, 59, 60, 61, 62, 63, 90, 91, 92, 93,
    359, 503, 522, 542, 873, 893, 902, 918, 922, 931, 1350, 1853, 1982, 2460, 2627, 3246,
    3253, 3268, 3536, 3846, 3961, 4183, 4667, 6585, 6647, 7273, 9061, 9383, 10428, 10929,
    11938, 12033, 12331, 12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362,
    18956, 20075, 21675, 22520, 26130, 26161, 26435, 28279, 29464, 31650, 32302, 32470,
    36865, 42863, 47425, 49870, 50254,
]
_SUPPRESS_SPECIAL = ["<|startoftranscript|>", "<|translate|>", "<|transcribe|>",
                     "<|startoflm|>", "<|startofprev|>"]

ORDINARY_TOKENS = 50256  # ids 0..50255; 50256 is the empty string in the real vocabulary

_DTYPE_IDS = {np.dtype(np.float32): 0, np.dtype(np.int8): 1, np.dtype(np.int16): 2,
              np.dtype(np.int32): 3, np.dtype(np.float16): 4}
_DTYPES_BY_ID = {v: k for k, v in _DTYPE_IDS.items()}  # bfloat16 (5) has no numpy type


def _byte_symbols() -> list[str]:
    printable = (list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1))
                 + list(range(ord("®"), ord("ÿ") + 1)))
    table = {b: chr(b) for b in printable}
    extra = 0
    for b in range(256):
        if b not in table:
            table[b] = chr(256 + extra)
            extra += 1
    return [table[b] for b in range(256)]


BYTE_SYMBOLS = _byte_symbols()
# GPT-2's vocabulary starts with the byte symbols, printable ones first.
_BYTE_ORDER = sorted(range(256), key=lambda b: ord(BYTE_SYMBOLS[b]))


def synthetic_bpe(count: int = ORDINARY_TOKENS) -> tuple[list[str], list[str]]:
    if count < 256:
        raise ValueError("a byte-level vocabulary needs at least the 256 byte symbols")
    tokens = [BYTE_SYMBOLS[b] for b in _BYTE_ORDER]
    merges: list[str] = []
    known = set(tokens)

    def grow(lefts, rights):
        made = []
        for a in lefts:
            for b in rights:
                if len(tokens) == count:
                    return made
                if a + b not in known:
                    tokens.append(a + b)
                    merges.append(f"{a} {b}")
                    known.add(a + b)
                    made.append(a + b)
        return made

    space = BYTE_SYMBOLS[ord(" ")]
    lower = list("etaoinshrdlcumwfgypbvkjxqz")
    upper = [c.upper() for c in lower]
    digits = list("0123456789")
    # Word-like pieces first (they survive the GPT-2 pre-tokenizer's splitting), so that
    # encoding ordinary text really uses multi-symbol tokens.
    pairs = grow(lower, lower)
    grow([space], lower)
    spaced_pairs = grow([space + c for c in lower], lower)
    grow([space], upper)
    cap_pairs = grow(upper, lower)
    grow([space + c for c in upper], lower)
    grow([space], digits)
    grow(grow(digits, digits), digits)
    triples, spaced_triples = pairs, spaced_pairs
    while len(tokens) < count:
        before = len(tokens)
        triples = grow(triples, lower)
        spaced_triples = grow(spaced_triples, lower)
        cap_pairs = grow(cap_pairs, lower)
        if len(tokens) == before:
            raise ValueError("cannot make that many synthetic tokens")
    return tokens, merges


def whisper_vocabulary(kind: str = "multilingual", ordinary_tokens=None) -> list[str]:
    if kind not in ("multilingual", "large-v3"):
        raise ValueError(f"unknown vocabulary kind {kind!r}")
    ordinary = list(ordinary_tokens) if ordinary_tokens is not None else []
    if len(ordinary) > ORDINARY_TOKENS:
        raise ValueError(f"at most {ORDINARY_TOKENS} ordinary tokens fit before the specials")
    if len(ordinary) < ORDINARY_TOKENS:
        seen = set(ordinary)
        filler = [t for t in synthetic_bpe()[0] if t not in seen]
        ordinary += filler[:ORDINARY_TOKENS - len(ordinary)]
        if len(ordinary) < ORDINARY_TOKENS:
            raise ValueError("cannot pad the ordinary tokens with distinct synthetic ones")
    v3 = kind == "large-v3"
    langs = LANGUAGES_V3 if v3 else LANGUAGES
    specials = (["", "<|endoftext|>", "<|startoftranscript|>"]
                + [f"<|{code}|>" for code in langs]
                + ["<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>",
                   "<|nospeech|>" if v3 else "<|nocaptions|>", "<|notimestamps|>"]
                + [f"<|{i * 0.02:.2f}|>" for i in range(1501)])
    return ordinary + specials


def sinusoids(length: int, channels: int, max_timescale: float = 10000.0) -> np.ndarray:
    if channels % 2 or channels < 4:
        raise ValueError("sinusoids need an even channel count of at least 4")
    increment = np.log(max_timescale) / (channels // 2 - 1)
    inv_timescales = np.exp(-increment * np.arange(channels // 2))
    scaled = np.arange(length)[:, None] * inv_timescales[None, :]
    return np.concatenate([np.sin(scaled), np.cos(scaled)], axis=1).astype(np.float32)


def _scalars(num_heads: int) -> dict[str, np.ndarray]:
    i8, i16 = np.int8, np.int16
    return {
        "encoder/num_heads": np.array(num_heads, i16),
        "decoder/num_heads": np.array(num_heads, i16),
        "decoder/pre_norm": np.array(1, i8),
        "decoder/activation": np.array(3, i8),  # GELU, erf form
        "decoder/alignment_layer": np.array(-1, i16),
        "decoder/alignment_heads": np.array(1, i16),
        # Without this flag set to 0 the runtime would scale embeddings by sqrt(d).
        "decoder/scale_embeddings": np.array(0, i8),
        "decoder/alibi": np.array(0, i8),
        "decoder/alibi_use_positive_positions": np.array(0, i8),
        "decoder/scale_alibi": np.array(0, i8),
        "decoder/start_from_zero_embedding": np.array(0, i8),
    }


def _count_layers(weights, side: str) -> int:
    n = 0
    while f"{side}/layer_{n}/ffn/linear_0/weight" in weights:
        n += 1
    return n


def _expected_shapes(weights, n_mels: int, audio_positions: int, vocab_size: int):
    if "encoder/conv1/bias" not in weights or "decoder/position_encodings/encodings" not in weights:
        raise ValueError("weights lack encoder/conv1/bias or decoder/position_encodings/encodings")
    d = int(np.shape(weights["encoder/conv1/bias"])[0])
    if "encoder/layer_0/ffn/linear_0/bias" in weights:
        f = int(np.shape(weights["encoder/layer_0/ffn/linear_0/bias"])[0])
    else:
        f = 4 * d
    text_positions = int(np.shape(weights["decoder/position_encodings/encodings"])[0])
    shapes = {
        "encoder/conv1/weight": (d, n_mels, 3), "encoder/conv1/bias": (d,),
        "encoder/conv2/weight": (d, d, 3), "encoder/conv2/bias": (d,),
        "encoder/position_encodings/encodings": (audio_positions, d),
        "encoder/layer_norm/gamma": (d,), "encoder/layer_norm/beta": (d,),
        "decoder/embeddings/weight": (vocab_size, d),
        "decoder/position_encodings/encodings": (text_positions, d),
        "decoder/layer_norm/gamma": (d,), "decoder/layer_norm/beta": (d,),
    }

    def block(prefix, out_rows):
        shapes[f"{prefix}/layer_norm/gamma"] = (d,)
        shapes[f"{prefix}/layer_norm/beta"] = (d,)
        for i, rows in enumerate(out_rows):
            cols = f if prefix.endswith("ffn") and i == 1 else d
            shapes[f"{prefix}/linear_{i}/weight"] = (rows, cols)
            shapes[f"{prefix}/linear_{i}/bias"] = (rows,)

    layers = {}
    for side in ("encoder", "decoder"):
        layers[side] = _count_layers(weights, side)
        if layers[side] == 0:
            raise ValueError(f"weights have no {side} layers")
        for n in range(layers[side]):
            p = f"{side}/layer_{n}"
            block(f"{p}/self_attention", [3 * d, d])
            if side == "decoder":
                block(f"{p}/attention", [d, 2 * d, d])
            block(f"{p}/ffn", [f, d])
    return shapes, d, layers, text_positions


def _quantize_int8(value: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    rows = value.reshape(value.shape[0], -1).astype(np.float32)
    amax = np.abs(rows).max(axis=1)
    amax[amax == 0] = 127.0
    scale = (np.float32(127.0) / amax).astype(np.float32)
    q = np.rint(rows * scale[:, None]).astype(np.int8)
    return q.reshape(value.shape), scale


def _find_aliases(arrays: dict[str, np.ndarray]) -> dict[str, str]:
    """Later names of identical non-scalar arrays -> the first name, in sorted order."""
    first_of: dict[tuple, list[str]] = {}
    aliases: dict[str, str] = {}
    for name in sorted(arrays):
        value = arrays[name]
        if value.ndim == 0:
            continue
        key = (value.shape, value.dtype.str,
               hashlib.blake2b(np.ascontiguousarray(value).data, digest_size=16).digest())
        for kept in first_of.get(key, []):
            if np.array_equal(arrays[kept], value):
                aliases[name] = kept
                break
        else:
            first_of.setdefault(key, []).append(name)
    return aliases


def _write_string(out, text: str) -> None:
    data = text.encode("utf-8") + b"\0"
    out.write(struct.pack("<H", len(data)))
    out.write(data)


def _write_model_bin(path: str, variables: dict[str, np.ndarray], aliases: dict[str, str]):
    tmp = path + ".tmp"
    with open(tmp, "wb") as out:
        out.write(struct.pack("<I", BINARY_VERSION))
        _write_string(out, SPEC_NAME)
        out.write(struct.pack("<I", SPEC_REVISION))
        out.write(struct.pack("<I", len(variables)))
        for name in sorted(variables):
            value = np.asarray(variables[name], order="C")  # keeps 0-d scalars at rank 0
            value = value.astype(value.dtype.newbyteorder("<"), copy=False)
            _write_string(out, name)
            out.write(struct.pack("<B", value.ndim))
            out.write(struct.pack(f"<{value.ndim}I", *value.shape))
            out.write(struct.pack("<B", _DTYPE_IDS[value.dtype]))
            out.write(struct.pack("<I", value.nbytes))
            out.write(value.tobytes())
        out.write(struct.pack("<I", len(aliases)))
        for alias in sorted(aliases):
            _write_string(out, alias)
            _write_string(out, aliases[alias])
    os.replace(tmp, path)


def _write_text(path: str, text: str) -> None:
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n") as out:
        out.write(text)
    os.replace(tmp, path)


def _tokenizer_json(vocabulary: list[str], merges) -> dict:
    specials = [(i, t) for i, t in enumerate(vocabulary)
                if t == "<|endoftext|>" or (t.startswith("<|") and t.endswith("|>"))]
    special_ids = {i for i, _ in specials}
    vocab = {}
    for i, t in enumerate(vocabulary):
        if t and (i not in special_ids or t == "<|endoftext|>"):
            if t in vocab:
                raise ValueError(f"token {t!r} occurs twice in the vocabulary")
            vocab[t] = i
    merge_lines = []
    for m in merges:
        a, b = m.split(" ") if isinstance(m, str) else m
        if a not in vocab or b not in vocab or a + b not in vocab:
            raise ValueError(f"merge {a!r} + {b!r} uses or makes a token outside the vocabulary")
        merge_lines.append(f"{a} {b}")
    byte_level = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                  "use_regex": True}
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [{"id": i, "content": t, "single_word": False, "lstrip": False,
                          "rstrip": False, "normalized": False, "special": True}
                         for i, t in specials],
        "normalizer": None,
        "pre_tokenizer": byte_level,
        "post_processor": None,
        "decoder": byte_level,
        "model": {"type": "BPE", "dropout": None, "unk_token": None,
                  "continuing_subword_prefix": "", "end_of_word_suffix": "",
                  "fuse_unk": False, "byte_fallback": False,
                  "vocab": vocab, "merges": merge_lines},
    }


def _default_config(vocabulary, decoder_layers, num_heads):
    ids = {t: i for i, t in enumerate(vocabulary)}
    for needed in ["<|endoftext|>", "<|startoftranscript|>", "<|translate|>"]:
        if needed not in ids:
            raise ValueError(f"the vocabulary has no {needed}")
    sot, translate = ids["<|startoftranscript|>"], ids["<|translate|>"]
    no_speech = ids.get("<|nospeech|>", ids.get("<|nocaptions|>"))
    suppress = [i for i in _SUPPRESS_ORDINARY if i < len(vocabulary)]
    suppress += sorted(ids[t] for t in _SUPPRESS_SPECIAL if t in ids)
    if no_speech is not None:
        suppress.append(no_speech)
    return {
        "alignment_heads": [[layer, head] for layer in range(decoder_layers // 2, decoder_layers)
                            for head in range(num_heads)],
        "lang_ids": list(range(sot + 1, translate)),
        "suppress_ids": sorted(suppress),
        "suppress_ids_begin": [220, ids["<|endoftext|>"]],
    }


def write_model(folder, weights, *, num_heads, vocabulary, n_mels=80, chunk_length=30,
                dtype="float16", vocab_form="json", tokenizer=None, alignment_heads=None,
                lang_ids=None, suppress_ids=None, suppress_ids_begin=None) -> dict:
    if dtype not in ("float32", "float16", "int8"):
        raise ValueError(f"unknown dtype {dtype!r} (float32, float16 or int8)")
    if vocab_form not in ("json", "txt"):
        raise ValueError(f"unknown vocabulary form {vocab_form!r} (json or txt)")
    frames = round(chunk_length * SAMPLE_RATE / HOP_LENGTH)
    if frames <= 0 or frames % 2 or abs(frames * HOP_LENGTH - chunk_length * SAMPLE_RATE) > 1e-6:
        raise ValueError(f"chunk length {chunk_length} s is not a positive multiple of 0.02 s")
    vocabulary = list(vocabulary)
    if any("\n" in t for t in vocabulary) and vocab_form == "txt":
        raise ValueError("a token holds a line break: use the json vocabulary form")

    arrays = {name: np.asarray(value, dtype=np.float32) for name, value in weights.items()}
    shapes, d, layers, text_positions = _expected_shapes(arrays, n_mels, frames // 2,
                                                         len(vocabulary))
    if d % num_heads:
        raise ValueError(f"model width {d} is not a multiple of {num_heads} heads")
    projection = arrays.pop("decoder/projection/weight", None)
    if projection is not None and not np.array_equal(projection,
                                                     arrays.get("decoder/embeddings/weight")):
        raise ValueError("decoder/projection/weight must equal decoder/embeddings/weight")
    unknown = sorted(set(arrays) - set(shapes))
    missing = sorted(set(shapes) - set(arrays))
    if unknown or missing:
        raise ValueError(f"unknown variables {unknown[:5]}, missing variables {missing[:5]}")
    for name, shape in shapes.items():
        if arrays[name].shape != shape:
            raise ValueError(f"{name} has shape {arrays[name].shape}, expected {shape}")
        if not np.all(np.isfinite(arrays[name])):
            raise ValueError(f"{name} holds values that are not finite")

    aliases = _find_aliases(arrays)
    aliases["decoder/projection/weight"] = "decoder/embeddings/weight"
    stored: dict[str, np.ndarray] = {}
    for name, value in arrays.items():
        if name in aliases:
            continue
        if dtype == "int8" and name.endswith("weight"):
            stored[name], stored[name + "_scale"] = _quantize_int8(value)
        else:
            stored[name] = value.astype(np.float16) if dtype == "float16" else value
    stored.update(_scalars(num_heads))

    os.makedirs(folder, exist_ok=True)
    _write_model_bin(os.path.join(folder, "model.bin"), stored, aliases)

    config = _default_config(vocabulary, layers["decoder"], num_heads)
    for key, given in (("alignment_heads", alignment_heads), ("lang_ids", lang_ids),
                       ("suppress_ids", suppress_ids), ("suppress_ids_begin", suppress_ids_begin)):
        if given is not None:
            config[key] = [list(map(int, x)) for x in given] if key == "alignment_heads" \
                else [int(x) for x in given]
    _write_text(os.path.join(folder, "config.json"), json.dumps(config, indent=2) + "\n")

    other_form = "vocabulary.txt" if vocab_form == "json" else "vocabulary.json"
    if os.path.exists(os.path.join(folder, other_form)):
        os.remove(os.path.join(folder, other_form))  # a stale one would be read instead
    if vocab_form == "json":
        _write_text(os.path.join(folder, "vocabulary.json"), json.dumps(vocabulary, indent=2))
    else:
        _write_text(os.path.join(folder, "vocabulary.txt"), "".join(t + "\n" for t in vocabulary))

    tokenizer_path = os.path.join(folder, "tokenizer.json")
    if tokenizer is not None:
        content = _tokenizer_json(vocabulary, tokenizer.get("merges", []))
        _write_text(tokenizer_path, json.dumps(content, indent=2, ensure_ascii=False) + "\n")
    elif os.path.exists(tokenizer_path):
        os.remove(tokenizer_path)

    n_samples = frames * HOP_LENGTH
    chunk = int(chunk_length) if float(chunk_length).is_integer() else float(chunk_length)
    preprocessor = {
        "chunk_length": chunk, "feature_extractor_type": "WhisperFeatureExtractor",
        "feature_size": n_mels, "hop_length": HOP_LENGTH, "n_fft": N_FFT,
        "n_samples": n_samples, "nb_max_frames": frames, "padding_side": "right",
        "padding_value": 0.0, "processor_class": "WhisperProcessor",
        "return_attention_mask": False, "sampling_rate": SAMPLE_RATE,
    }
    _write_text(os.path.join(folder, "preprocessor_config.json"),
                json.dumps(preprocessor, indent=2) + "\n")
    return {"d_model": d, "encoder_layers": layers["encoder"],
            "decoder_layers": layers["decoder"], "vocab_size": len(vocabulary),
            "audio_positions": frames // 2, "text_positions": text_positions,
            "aliases": dict(sorted(aliases.items()))}


class ModelBin(NamedTuple):
    version: int
    spec_name: str
    revision: int
    variables: dict
    aliases: dict


def read_model_bin(path) -> ModelBin:
    with open(path, "rb") as f:
        data = f.read()
    pos = 0

    def take(n):
        nonlocal pos
        if pos + n > len(data):
            raise ValueError(f"{path}: truncated at byte {pos}")
        chunk = data[pos:pos + n]
        pos += n
        return chunk

    def u(fmt):
        return struct.unpack("<" + fmt, take(struct.calcsize(fmt)))[0]

    def string():
        raw = take(u("H"))
        if not raw.endswith(b"\0"):
            raise ValueError(f"{path}: a name is not NUL-terminated")
        return raw[:-1].decode("utf-8")

    version = u("I")
    if version != BINARY_VERSION:
        raise ValueError(f"{path}: binary version {version}, expected {BINARY_VERSION}")
    spec_name = string()
    revision = u("I")
    variables = {}
    for _ in range(u("I")):
        name = string()
        rank = u("B")
        dims = struct.unpack(f"<{rank}I", take(4 * rank))
        dtype_id = u("B")
        if dtype_id not in _DTYPES_BY_ID:
            raise ValueError(f"{path}: {name} has unsupported dtype id {dtype_id}")
        dtype = _DTYPES_BY_ID[dtype_id]
        nbytes = u("I")
        if nbytes != int(np.prod(dims, dtype=np.int64)) * dtype.itemsize:
            raise ValueError(f"{path}: {name} holds {nbytes} bytes for shape {dims}")
        variables[name] = np.frombuffer(take(nbytes), dtype=dtype.newbyteorder("<")) \
            .astype(dtype).reshape(dims)
    aliases = {}
    for _ in range(u("I")):
        alias = string()
        aliases[alias] = string()
    if pos != len(data):
        raise ValueError(f"{path}: {len(data) - pos} bytes after the aliases")
    return ModelBin(version, spec_name, revision, variables, aliases)
