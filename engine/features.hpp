// The front end: log-mel features as Whisper's feature extractor makes them.
#pragma once

#include <span>
#include <vector>

#include "engine/engine.hpp"

namespace engine {

// Slaney-scale mel filters with Slaney area normalisation, [n_mels][n_fft / 2 + 1].
std::vector<float> mel_filters(int sample_rate, int n_fft, int n_mels);

// Log-mel of the whole audio: 160 zero samples appended, periodic Hann window of n_fft,
// centred frames with reflect padding, hop 160, last frame dropped; log10 of the power
// clamped 8 units below the maximum over the whole input, then (x + 4) / 4.
Features compute_log_mel(std::span<const float> audio, const std::vector<float>& filters, int n_mels,
                         int n_fft = 400, int hop = 160);

// Frames [seek, seek + size) of the features, padded with 0.0 (or cut) to window frames.
std::vector<float> window_of(const Features& features, int seek, int size, int window_frames);

}  // namespace engine
