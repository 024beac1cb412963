#!/usr/bin/python3
"""tools/ct2_model.py: the model writer's layouts, aliases, vocabularies and errors.

    ct2_model_test.py [ORACLE_DIR]

With ORACLE_DIR (the conformance fixture: model/ written by an independent writer that
CTranslate2 loaded), rewriting its variables must reproduce its files byte for byte.
"""

import json
import os
import sys
import tempfile
import unittest

import numpy as np

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import ct2_model  # noqa: E402
import make_test_model  # noqa: E402

ORACLE = None
VOCAB = ct2_model.whisper_vocabulary()


def micro_weights(layers=1, seed=0, vocab_size=len(VOCAB), positions=1500):
    return make_test_model.random_weights(16, layers, 80, vocab_size, positions, seed)


class Writer(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, weights, **kw):
        kw.setdefault("num_heads", 2)
        kw.setdefault("vocabulary", VOCAB)
        return ct2_model.write_model(self.dir, weights, **kw)

    def test_rewriting_the_fixture_gives_the_same_bytes(self):
        if not ORACLE:
            self.skipTest("no conformance fixture given")
        src = os.path.join(ORACLE, "model")
        stored = ct2_model.read_model_bin(os.path.join(src, "model.bin"))
        with open(os.path.join(src, "vocabulary.json"), encoding="utf-8") as f:
            vocab = json.load(f)
        self.assertEqual(vocab, ct2_model.whisper_vocabulary(ordinary_tokens=vocab[:50256]))
        weights = {k: v for k, v in stored.variables.items() if v.ndim}
        self.write(weights, num_heads=int(stored.variables["encoder/num_heads"]), vocabulary=vocab)
        for name in ("model.bin", "config.json", "vocabulary.json", "preprocessor_config.json"):
            with open(os.path.join(src, name), "rb") as a, open(os.path.join(self.dir, name), "rb") as b:
                self.assertTrue(a.read() == b.read(), name)

    def test_int8_stores_weights_with_row_scales(self):
        w = micro_weights()
        w["encoder/layer_0/ffn/linear_0/weight"][3] = 0  # an all-zero row keeps scale 1
        self.write(w, dtype="int8")
        m = ct2_model.read_model_bin(os.path.join(self.dir, "model.bin"))
        for name in ("encoder/conv1/weight", "encoder/layer_0/ffn/linear_0/weight",
                     "decoder/embeddings/weight"):
            q, scale = m.variables[name], m.variables[name + "_scale"]
            self.assertEqual((q.dtype, scale.dtype, scale.shape), (np.int8, np.float32, q.shape[:1]))
            rows = q.reshape(q.shape[0], -1)
            self.assertTrue(np.all(np.abs(rows).max(axis=1)[scale != 1] == 127))
            err = np.abs(rows / scale[:, None] - w[name].reshape(q.shape[0], -1))
            self.assertTrue(np.all(err <= 0.5 / scale[:, None] + 1e-7), name)
        self.assertEqual(m.variables["encoder/layer_0/ffn/linear_0/weight_scale"][3], 1.0)
        for name in ("encoder/conv1/bias", "encoder/layer_norm/gamma",
                     "encoder/position_encodings/encodings"):
            self.assertEqual(m.variables[name].dtype, np.float32, name)
        self.assertNotIn("decoder/projection/weight_scale", m.variables)
        self.assertEqual(m.aliases, {"decoder/projection/weight": "decoder/embeddings/weight"})

    def test_identical_arrays_are_stored_once_under_the_first_name(self):
        w = micro_weights(layers=2)
        for name in w:
            if name.endswith("/gamma"):
                w[name] = np.ones_like(w[name])
        w["decoder/projection/weight"] = w["decoder/embeddings/weight"].copy()
        summary = self.write(w)
        m = ct2_model.read_model_bin(os.path.join(self.dir, "model.bin"))
        gammas = sorted(n for n in w if n.endswith("/gamma"))
        self.assertIn(gammas[0], m.variables)
        self.assertEqual({a: t for a, t in m.aliases.items() if a.endswith("/gamma")},
                         {n: gammas[0] for n in gammas[1:]})
        self.assertEqual(m.aliases, summary["aliases"])
        self.assertEqual(list(m.variables), sorted(m.variables))
        self.assertEqual(m.variables["decoder/scale_embeddings"].ndim, 0)

    def test_bad_weights_are_refused(self):
        cases = {
            "missing": lambda w: w.pop("encoder/layer_norm/beta"),
            "unknown": lambda w: w.update({"encoder/extra/weight": np.zeros(3)}),
            "misshapen": lambda w: w.update({"encoder/conv2/bias": np.zeros(15)}),
            "untied projection": lambda w: w.update(
                {"decoder/projection/weight": w["decoder/embeddings/weight"] + 1}),
            "not finite": lambda w: w["encoder/conv1/bias"].__setitem__(0, np.nan),
        }
        for what, spoil in cases.items():
            w = micro_weights()
            spoil(w)
            with self.subTest(what), self.assertRaises(ValueError):
                self.write(w)
        with self.assertRaises(ValueError):  # 4 s of window needs 200 audio positions
            self.write(micro_weights(), chunk_length=4)

    def test_short_window_and_text_vocabulary(self):
        w = micro_weights(positions=200)
        self.write(w, vocab_form="json", chunk_length=4)
        self.write(w, vocab_form="txt", chunk_length=4)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "vocabulary.json")))
        with open(os.path.join(self.dir, "vocabulary.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read().split("\n")[:-1], VOCAB)
        with open(os.path.join(self.dir, "preprocessor_config.json")) as f:
            pre = json.load(f)
        self.assertEqual((pre["chunk_length"], pre["n_samples"], pre["nb_max_frames"]), (4, 64000, 400))

    def test_tokenizer_merges_build_every_ordinary_token(self):
        tokens, merges = ct2_model.synthetic_bpe()
        self.write(micro_weights(), tokenizer={"merges": merges})
        with open(os.path.join(self.dir, "tokenizer.json"), encoding="utf-8") as f:
            tok = json.load(f)
        vocab = tok["model"]["vocab"]
        made = {m.replace(" ", "") for m in tok["model"]["merges"]}
        self.assertEqual(set(tokens[256:]), made)
        self.assertTrue(all(vocab[t] == i for i, t in enumerate(tokens)))
        added = {a["content"]: a["id"] for a in tok["added_tokens"]}
        self.assertEqual((added["<|endoftext|>"], added["<|notimestamps|>"], len(added)),
                         (50257, 50363, len(VOCAB) - 50257))
        with self.assertRaises(ValueError):
            self.write(micro_weights(), tokenizer={"merges": ["Ġ Ġ"]})


class Vocabulary(unittest.TestCase):
    def test_special_tokens_sit_at_whispers_ids(self):
        for kind, size, shifted, no_speech in (("multilingual", 51865, 0, "<|nocaptions|>"),
                                               ("large-v3", 51866, 1, "<|nospeech|>")):
            v = ct2_model.whisper_vocabulary(kind)
            with self.subTest(kind):
                self.assertEqual(len(v), size)
                self.assertEqual(v[50256:50260], ["", "<|endoftext|>", "<|startoftranscript|>", "<|en|>"])
                self.assertEqual(v[50357], "<|su|>")
                self.assertEqual(v[50358 + shifted:50364 + shifted],
                                 ["<|translate|>", "<|transcribe|>", "<|startoflm|>",
                                  "<|startofprev|>", no_speech, "<|notimestamps|>"])
                self.assertEqual((v[50364 + shifted], v[-1]), ("<|0.00|>", "<|30.00|>"))
                self.assertEqual(len(set(v)), size)
        self.assertEqual(ct2_model.whisper_vocabulary("large-v3")[50358], "<|yue|>")

    def test_given_ordinary_tokens_are_kept_and_padded(self):
        v = ct2_model.whisper_vocabulary(ordinary_tokens=["hello", "Ġworld"])
        self.assertEqual(v[:2], ["hello", "Ġworld"])
        self.assertEqual(len(set(v[:50256])), 50256)
        with self.assertRaises(ValueError):
            ct2_model.whisper_vocabulary(ordinary_tokens=["x"] * 50257)


class Reader(unittest.TestCase):
    def test_truncated_and_foreign_files_are_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            ct2_model.write_model(tmp, micro_weights(), num_heads=2, vocabulary=VOCAB)
            path = os.path.join(tmp, "model.bin")
            with open(path, "rb") as f:
                data = f.read()
            for what, spoilt in (("truncated", data[:-7]), ("foreign", b"PK\3\4" + data[4:]),
                                 ("trailing bytes", data + b"\0")):
                with open(path, "wb") as f:
                    f.write(spoilt)
                with self.subTest(what), self.assertRaises(ValueError):
                    ct2_model.read_model_bin(path)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        ORACLE = sys.argv.pop(1)
    unittest.main()
