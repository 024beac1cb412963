"""Whisper's log-mel features in numpy: 25 ms Hann windows every 10 ms, Slaney mel
filters, log10 clamped to 8 decades below the window's peak, scaled by (x + 4) / 4.

The engine pads a take with zeros to the whole window before computing them, so a
stored utterance only needs the frames over its own samples and its peak: every frame of
the zero padding equals max(-10, peak - 8) before scaling."""

from __future__ import annotations

import numpy as np

SR = 16000
N_FFT = 400
HOP = 160


def _hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    f_sp = 200.0 / 3
    min_log_hz, logstep = 1000.0, np.log(6.4) / 27.0
    return np.where(f >= min_log_hz,
                    min_log_hz / f_sp + np.log(np.maximum(f, 1e-10) / min_log_hz) / logstep,
                    f / f_sp)


def _mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    f_sp = 200.0 / 3
    min_log_hz, logstep = 1000.0, np.log(6.4) / 27.0
    min_log_mel = min_log_hz / f_sp
    return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), f_sp * m)


def mel_filters(n_mels: int = 80) -> np.ndarray:
    fft_freqs = np.linspace(0, SR / 2, N_FFT // 2 + 1)
    mel_f = _mel_to_hz(np.linspace(_hz_to_mel(0.0), _hz_to_mel(SR / 2), n_mels + 2))
    fdiff = np.diff(mel_f)
    ramps = mel_f[:, None] - fft_freqs[None, :]
    lower = -ramps[:-2] / fdiff[:-1, None]
    upper = ramps[2:] / fdiff[1:, None]
    weights = np.maximum(0, np.minimum(lower, upper))
    weights *= (2.0 / (mel_f[2:n_mels + 2] - mel_f[:n_mels]))[:, None]
    return weights.astype(np.float32)


_FILTERS = {}
_WINDOW = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N_FFT) / N_FFT)).astype(np.float64)


def log10_mel(audio: np.ndarray, n_mels: int = 80) -> np.ndarray:
    """[n_mels, len(audio) // HOP] of log10 power, before the peak clamp and scaling."""
    if n_mels not in _FILTERS:
        _FILTERS[n_mels] = mel_filters(n_mels).astype(np.float64)
    x = np.pad(np.asarray(audio, np.float64), (N_FFT // 2, N_FFT // 2), mode="reflect")
    n_frames = 1 + (len(x) - N_FFT) // HOP
    idx = np.arange(N_FFT)[None, :] + HOP * np.arange(n_frames)[:, None]
    spec = np.fft.rfft(x[idx] * _WINDOW, axis=1)
    power = (spec.real ** 2 + spec.imag ** 2)[:-1]  # Whisper drops the last frame
    mel = _FILTERS[n_mels] @ power.T
    return np.log10(np.maximum(mel, 1e-10)).astype(np.float32)


def utterance_features(audio: np.ndarray, n_mels: int = 80) -> tuple[np.ndarray, float]:
    """The frames that cover an utterance (and its edge into the zero padding) and its
    peak, for `window_features`."""
    padded = np.concatenate([audio, np.zeros(N_FFT * 2, np.float32)])
    log = log10_mel(padded, n_mels)
    keep = min(log.shape[1], len(audio) // HOP + 3)
    return log[:, :keep], float(log.max())


def window_features(frames: np.ndarray, peak: float, n_frames: int) -> np.ndarray:
    """Scaled features of the window (or of its first n_frames frames)."""
    floor = max(-10.0, peak - 8.0)
    out = np.full((frames.shape[0], n_frames), floor, np.float32)
    k = min(n_frames, frames.shape[1])
    out[:, :k] = np.maximum(frames[:, :k], floor)
    return (out + 4.0) / 4.0


def log_mel(audio: np.ndarray, n_samples: int, n_mels: int = 80) -> np.ndarray:
    """Features of one window: the audio cut or zero-padded to n_samples."""
    audio = np.asarray(audio, np.float32)[:n_samples]
    audio = np.concatenate([audio, np.zeros(n_samples - len(audio), np.float32)])
    log = log10_mel(audio, n_mels)
    log = np.maximum(log, log.max() - 8.0)
    return (log + 4.0) / 4.0
