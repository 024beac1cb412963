"""A small Whisper-shaped network in PyTorch, laid out so that its weights map one to one
onto the CTranslate2 variables the engine loads."""

from __future__ import annotations

import math

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F


def sinusoids(length: int, channels: int, max_timescale: float = 10000.0) -> torch.Tensor:
    increment = math.log(max_timescale) / (channels // 2 - 1)
    inv = torch.exp(-increment * torch.arange(channels // 2, dtype=torch.float64))
    scaled = torch.arange(length, dtype=torch.float64)[:, None] * inv[None, :]
    return torch.cat([scaled.sin(), scaled.cos()], dim=1).float()


# Encoder heads that start out as convolutions: each head of layer i looks at the frame
# LOCAL_OFFSETS[i][h] positions away (in encoder frames of 20 ms), so that the encoder
# sees its neighbours from the first step instead of having to find them by attention.
LOCAL_OFFSETS = [(-2, -1, 1, 2), (-6, -3, 3, 6), (-12, -8, 8, 12), (-20, -15, 15, 20)]
LOCAL_FREQUENCIES = 16
# Scores of the looked-at frame over the next best, in units of the sum of cosines
# (whose peak over its neighbours is about 3.8 for the frequencies below).
LOCAL_SHARPNESS = 1.5


def local_frequencies(freqs: int = LOCAL_FREQUENCIES) -> torch.Tensor:
    """From 2.5 radians a frame down to one turn in 1,500 frames: the sum of their
    cosines over two positions peaks sharply where they meet and stays low everywhere
    else within the window."""
    return torch.logspace(math.log10(2.5), math.log10(2 * math.pi / 1500), freqs,
                          dtype=torch.float64)


def local_table(length: int, channels: int, freqs: int = LOCAL_FREQUENCIES) -> torch.Tensor:
    """A position table that only uses the last 2 * freqs channels, with sines and
    cosines of `local_frequencies`; the other channels are left to the audio."""
    w = local_frequencies(freqs)
    angle = torch.arange(length, dtype=torch.float64)[:, None] * w[None, :]
    table = torch.zeros(length, channels, dtype=torch.float64)
    table[:, channels - 2 * freqs::2] = angle.sin()
    table[:, channels - 2 * freqs + 1::2] = angle.cos()
    return table.float()


class Attention(nn.Module):
    def __init__(self, d: int, heads: int):
        super().__init__()
        self.heads = heads
        self.q = nn.Linear(d, d)
        self.k = nn.Linear(d, d, bias=False)
        self.v = nn.Linear(d, d)
        self.out = nn.Linear(d, d)
        self.keep_weights = False
        self.weights = None

    def forward(self, x, source=None, causal=False):
        source = x if source is None else source
        b, t, d = x.shape
        h = self.heads
        q = self.q(x).view(b, t, h, -1).transpose(1, 2)
        k = self.k(source).view(b, source.shape[1], h, -1).transpose(1, 2)
        v = self.v(source).view(b, source.shape[1], h, -1).transpose(1, 2)
        scores = (q @ k.transpose(-1, -2)) / math.sqrt(d // h)
        if causal:
            mask = torch.ones(t, t, dtype=torch.bool, device=x.device).triu(1)
            scores = scores.masked_fill(mask, float("-inf"))
        w = scores.softmax(-1)
        # Training may read where the heads looked (guided cross-attention).
        self.weights = w if self.keep_weights else None
        return self.out((w @ v).transpose(1, 2).reshape(b, t, d))


class Block(nn.Module):
    def __init__(self, d: int, heads: int, cross: bool):
        super().__init__()
        self.ln1 = nn.LayerNorm(d)
        self.attn = Attention(d, heads)
        self.cross = cross
        if cross:
            self.ln2 = nn.LayerNorm(d)
            self.cross_attn = Attention(d, heads)
        self.ln3 = nn.LayerNorm(d)
        self.mlp1 = nn.Linear(d, 4 * d)
        self.mlp2 = nn.Linear(4 * d, d)

    def forward(self, x, audio=None, causal=False):
        x = x + self.attn(self.ln1(x), causal=causal)
        if self.cross:
            x = x + self.cross_attn(self.ln2(x), audio)
        return x + self.mlp2(F.gelu(self.mlp1(self.ln3(x))))


class Whisper(nn.Module):
    def __init__(self, *, n_mels, audio_positions, d, heads, enc_layers, dec_layers, vocab,
                 text_positions=448, audio_pos_scale=1.0, local=False):
        super().__init__()
        self.dims = dict(n_mels=n_mels, audio_positions=audio_positions, d=d, heads=heads,
                         enc_layers=enc_layers, dec_layers=dec_layers, vocab=vocab,
                         text_positions=text_positions, audio_pos_scale=audio_pos_scale, local=local)
        self.conv1 = nn.Conv1d(n_mels, d, 3, padding=1)
        self.conv2 = nn.Conv1d(d, d, 3, stride=2, padding=1)
        # The table is stored in the model file as it is used, so it need not be Whisper's
        # sinusoids. At full size they drown what the freshly initialised convolutions say
        # about the audio, and the encoder learns nothing for thousands of steps; scale 0
        # makes it a learnt table that starts at zero (the convolutions tell neighbours
        # apart, and the table learns what the timestamps need).
        if local:
            self.audio_pos = nn.Parameter(math.sqrt(2) * local_table(audio_positions, d))
        elif audio_pos_scale == 0:
            self.audio_pos = nn.Parameter(torch.zeros(audio_positions, d))
        else:
            self.register_buffer("audio_pos", audio_pos_scale * sinusoids(audio_positions, d))
        self.enc = nn.ModuleList(Block(d, heads, False) for _ in range(enc_layers))
        self.ln_post = nn.LayerNorm(d)
        self.tok = nn.Embedding(vocab, d)
        self.text_pos = nn.Parameter(torch.empty(text_positions, d).normal_(0, 0.01))
        self.dec = nn.ModuleList(Block(d, heads, True) for _ in range(dec_layers))
        self.ln_dec = nn.LayerNorm(d)
        nn.init.normal_(self.tok.weight, 0, 0.02)
        if local:
            self._start_local(d, heads)

    @torch.no_grad()
    def _start_local(self, d, heads):
        """Heads that look a fixed number of frames away (see LOCAL_OFFSETS), on the
        channels of `local_table`, which the convolutions leave free at the start; the
        convolutions start loud enough that the audio and the table weigh alike in the
        layer norms."""
        f = LOCAL_FREQUENCIES
        size = d // heads
        if size < 2 * f or len(self.enc) > len(LOCAL_OFFSETS) or heads != len(LOCAL_OFFSETS[0]):
            raise ValueError(f"local heads need {len(LOCAL_OFFSETS[0])} heads of at least "
                             f"{2 * f} channels and at most {len(LOCAL_OFFSETS)} layers")
        for conv in (self.conv1, self.conv2):
            nn.init.normal_(conv.weight, 0, math.sqrt(2 / (conv.weight.shape[1] * conv.weight.shape[2])))
            nn.init.zeros_(conv.bias)
        self.conv2.weight[d - 2 * f:] = 0
        w = local_frequencies(f).tolist()
        # After the layer norm the table's channels are about as they are stored (an
        # amplitude of sqrt 2), so q.k is 2 * scale * sum of cos(w (t + offset - s)).
        scale = LOCAL_SHARPNESS * math.sqrt(size) / 2
        for block, offsets in zip(self.enc, LOCAL_OFFSETS):
            at = block.attn
            at.q.weight.zero_(), at.q.bias.zero_(), at.k.weight.zero_()
            for h, offset in enumerate(offsets):
                for j in range(f):
                    sin_c, cos_c = d - 2 * f + 2 * j, d - 2 * f + 2 * j + 1
                    qs, qc = h * size + 2 * j, h * size + 2 * j + 1
                    c, s = math.cos(w[j] * offset), math.sin(w[j] * offset)
                    # q = the table at t + offset, k = the table at s.
                    at.q.weight[qs, sin_c], at.q.weight[qs, cos_c] = scale * c, scale * s
                    at.q.weight[qc, sin_c], at.q.weight[qc, cos_c] = -scale * s, scale * c
                    at.k.weight[qs, sin_c], at.k.weight[qc, cos_c] = 1.0, 1.0

    def encode(self, mel):  # [B, mels, frames]
        x = F.gelu(self.conv1(mel))
        # Made contiguous before the GELU: this torch build's GELU gradient is wrong, and
        # differs from run to run, when the gradient coming back to it is a transposed
        # view; behind it the convolutions learnt nothing.
        x = F.gelu(self.conv2(x).transpose(1, 2).contiguous())
        x = x + self.audio_pos[: x.shape[1]]
        for block in self.enc:
            x = block(x)
        return self.ln_post(x)

    def decode(self, tokens, audio):  # tokens [B, T]
        x = self.tok(tokens) + self.text_pos[: tokens.shape[1]]
        for block in self.dec:
            x = block(x, audio, causal=True)
        return self.ln_dec(x) @ self.tok.weight.T

    def forward(self, mel, tokens):
        return self.decode(tokens, self.encode(mel))

    # --- CTranslate2 variable names -----------------------------------------------------
    def ct2_weights(self) -> dict[str, np.ndarray]:
        def a(t):
            return t.detach().cpu().float().numpy()

        w = {
            "encoder/conv1/weight": a(self.conv1.weight), "encoder/conv1/bias": a(self.conv1.bias),
            "encoder/conv2/weight": a(self.conv2.weight), "encoder/conv2/bias": a(self.conv2.bias),
            "encoder/position_encodings/encodings": a(self.audio_pos),
            "encoder/layer_norm/gamma": a(self.ln_post.weight),
            "encoder/layer_norm/beta": a(self.ln_post.bias),
            "decoder/embeddings/weight": a(self.tok.weight),
            "decoder/position_encodings/encodings": a(self.text_pos),
            "decoder/layer_norm/gamma": a(self.ln_dec.weight),
            "decoder/layer_norm/beta": a(self.ln_dec.bias),
        }

        def ln(prefix, m):
            w[f"{prefix}/layer_norm/gamma"] = a(m.weight)
            w[f"{prefix}/layer_norm/beta"] = a(m.bias)

        def self_attn(prefix, at: Attention):
            d = at.q.weight.shape[0]
            w[f"{prefix}/linear_0/weight"] = np.concatenate(
                [a(at.q.weight), a(at.k.weight), a(at.v.weight)])
            w[f"{prefix}/linear_0/bias"] = np.concatenate(
                [a(at.q.bias), np.zeros(d, np.float32), a(at.v.bias)])
            w[f"{prefix}/linear_1/weight"] = a(at.out.weight)
            w[f"{prefix}/linear_1/bias"] = a(at.out.bias)

        def ffn(prefix, b: Block):
            ln(prefix, b.ln3)
            w[f"{prefix}/linear_0/weight"] = a(b.mlp1.weight)
            w[f"{prefix}/linear_0/bias"] = a(b.mlp1.bias)
            w[f"{prefix}/linear_1/weight"] = a(b.mlp2.weight)
            w[f"{prefix}/linear_1/bias"] = a(b.mlp2.bias)

        for i, b in enumerate(self.enc):
            p = f"encoder/layer_{i}"
            ln(f"{p}/self_attention", b.ln1)
            self_attn(f"{p}/self_attention", b.attn)
            ffn(f"{p}/ffn", b)
        for i, b in enumerate(self.dec):
            p = f"decoder/layer_{i}"
            ln(f"{p}/self_attention", b.ln1)
            self_attn(f"{p}/self_attention", b.attn)
            ln(f"{p}/attention", b.ln2)
            c = b.cross_attn
            d = c.q.weight.shape[0]
            w[f"{p}/attention/linear_0/weight"] = a(c.q.weight)
            w[f"{p}/attention/linear_0/bias"] = a(c.q.bias)
            w[f"{p}/attention/linear_1/weight"] = np.concatenate([a(c.k.weight), a(c.v.weight)])
            w[f"{p}/attention/linear_1/bias"] = np.concatenate(
                [np.zeros(d, np.float32), a(c.v.bias)])
            w[f"{p}/attention/linear_2/weight"] = a(c.out.weight)
            w[f"{p}/attention/linear_2/bias"] = a(c.out.bias)
            ffn(f"{p}/ffn", b)
        return w

    def load_ct2_weights(self, w: dict[str, np.ndarray]) -> None:
        """The inverse of ct2_weights (for checking an exported folder)."""
        def t(name):
            return torch.from_numpy(np.asarray(w[name], dtype=np.float32).copy())

        with torch.no_grad():
            self.conv1.weight.copy_(t("encoder/conv1/weight"))
            self.conv1.bias.copy_(t("encoder/conv1/bias"))
            self.conv2.weight.copy_(t("encoder/conv2/weight"))
            self.conv2.bias.copy_(t("encoder/conv2/bias"))
            self.audio_pos.copy_(t("encoder/position_encodings/encodings"))
            self.ln_post.weight.copy_(t("encoder/layer_norm/gamma"))
            self.ln_post.bias.copy_(t("encoder/layer_norm/beta"))
            self.tok.weight.copy_(t("decoder/embeddings/weight"))
            self.text_pos.copy_(t("decoder/position_encodings/encodings"))
            self.ln_dec.weight.copy_(t("decoder/layer_norm/gamma"))
            self.ln_dec.bias.copy_(t("decoder/layer_norm/beta"))

            def ln(prefix, m):
                m.weight.copy_(t(f"{prefix}/layer_norm/gamma"))
                m.bias.copy_(t(f"{prefix}/layer_norm/beta"))

            def self_attn(prefix, at):
                q, k, v = t(f"{prefix}/linear_0/weight").chunk(3)
                qb, _, vb = t(f"{prefix}/linear_0/bias").chunk(3)
                at.q.weight.copy_(q), at.k.weight.copy_(k), at.v.weight.copy_(v)
                at.q.bias.copy_(qb), at.v.bias.copy_(vb)
                at.out.weight.copy_(t(f"{prefix}/linear_1/weight"))
                at.out.bias.copy_(t(f"{prefix}/linear_1/bias"))

            def ffn(prefix, b):
                ln(prefix, b.ln3)
                b.mlp1.weight.copy_(t(f"{prefix}/linear_0/weight"))
                b.mlp1.bias.copy_(t(f"{prefix}/linear_0/bias"))
                b.mlp2.weight.copy_(t(f"{prefix}/linear_1/weight"))
                b.mlp2.bias.copy_(t(f"{prefix}/linear_1/bias"))

            for i, b in enumerate(self.enc):
                p = f"encoder/layer_{i}"
                ln(f"{p}/self_attention", b.ln1)
                self_attn(f"{p}/self_attention", b.attn)
                ffn(f"{p}/ffn", b)
            for i, b in enumerate(self.dec):
                p = f"decoder/layer_{i}"
                ln(f"{p}/self_attention", b.ln1)
                self_attn(f"{p}/self_attention", b.attn)
                ln(f"{p}/attention", b.ln2)
                c = b.cross_attn
                c.q.weight.copy_(t(f"{p}/attention/linear_0/weight"))
                c.q.bias.copy_(t(f"{p}/attention/linear_0/bias"))
                kw, vw = t(f"{p}/attention/linear_1/weight").chunk(2)
                _, vb = t(f"{p}/attention/linear_1/bias").chunk(2)
                c.k.weight.copy_(kw), c.v.weight.copy_(vw), c.v.bias.copy_(vb)
                c.out.weight.copy_(t(f"{p}/attention/linear_2/weight"))
                c.out.bias.copy_(t(f"{p}/attention/linear_2/bias"))
                ffn(f"{p}/ffn", b)
