#!/usr/bin/python3
"""Write a micro Whisper model that ends every transcription at once.

    mo_hinh_im.py OUT_DIR

The decoder's last layer norm gives one fixed vector, the end-of-text token's embedding
scaled up, so after the first timestamp every step predicts the end of the text with
certainty. The whole road (features, encoder, decoder, voice-activity filter, segment
filters) still runs, but no decoding falls back to higher temperatures, which keeps tests
of the command line quick on random weights. Prints the folder.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import ct2_model  # noqa: E402
import make_test_model  # noqa: E402


def main() -> int:
    out = sys.argv[1]
    tokens, merges = ct2_model.synthetic_bpe()
    vocabulary = ct2_model.whisper_vocabulary("multilingual", tokens)
    width, layers, heads = make_test_model.SHAPES["micro"]
    w = make_test_model.random_weights(width, layers, 80, len(vocabulary), 1500, 7)
    eot = vocabulary.index("<|endoftext|>")
    e = w["decoder/embeddings/weight"]
    w["decoder/layer_norm/gamma"] = w["decoder/layer_norm/gamma"] * 0
    w["decoder/layer_norm/beta"] = e[eot] * (40.0 / float((e[eot] ** 2).sum()))
    ct2_model.write_model(out, w, num_heads=heads, vocabulary=vocabulary, dtype="float16",
                          tokenizer={"merges": merges})
    print(os.path.abspath(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
