// Frames of 10 ms are scored between 0 and 1: how far their energy stands above the noise
// floor around them (the lowest smoothed energy within 3 s either side, at most 6 dB
// above the quietest tenth of the recording), weighted by
// how little their spectrum looks like noise (spectral flatness over 250-4000 Hz; voiced
// speech is far from flat). Speech starts at a frame scoring at least the threshold and
// goes on while frames score at least 0.15 less; it ends once they stay below that for
// the minimum silence.
#include "engine/vad.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <deque>

namespace engine {

namespace {

constexpr int kFft = 512;

void fft(std::vector<std::complex<double>>& a) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> w = std::polar(1.0, -2 * M_PI / double(len));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> wk = 1;
            for (size_t k = 0; k < len / 2; ++k) {
                const auto u = a[i + k], v = a[i + k + len / 2] * wk;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                wk *= w;
            }
        }
    }
}

double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Sliding minimum of v over [i - radius, i + radius].
std::vector<double> sliding_min(const std::vector<double>& v, size_t radius) {
    std::vector<double> out(v.size());
    std::deque<size_t> q;
    size_t next = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        while (next < v.size() && next <= i + radius) {
            while (!q.empty() && v[q.back()] >= v[next]) q.pop_back();
            q.push_back(next++);
        }
        while (q.front() + radius < i) q.pop_front();
        out[i] = v[q.front()];
    }
    return out;
}

}  // namespace

std::vector<SpeechChunk> detect_speech(std::span<const float> audio, const VadOptions& o, int sample_rate) {
    const long hop = sample_rate / 100, win = sample_rate / 40;  // 10 ms hop, 25 ms window
    const long n = long(audio.size());
    const long frames = n / hop;
    if (frames == 0) return {};

    std::vector<double> energy(frames), flatness(frames);
    std::vector<std::complex<double>> buf(kFft);
    std::vector<double> hann(win);
    for (long i = 0; i < win; ++i) hann[i] = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(win));
    const int lo = int(250.0 * kFft / sample_rate), hi = int(4000.0 * kFft / sample_rate);
    for (long f = 0; f < frames; ++f) {
        const long begin = f * hop + hop / 2 - win / 2;
        double power = 0;
        for (long i = 0; i < kFft; ++i) {
            const long s = begin + i;
            const double x = (i < win && s >= 0 && s < n) ? audio[s] : 0.0;
            power += (i < win) ? x * x : 0.0;
            buf[i] = x * (i < win ? hann[i] : 0.0);
        }
        energy[f] = 10 * std::log10(power / double(win) + 1e-12);
        fft(buf);
        double log_sum = 0, sum = 0;
        for (int k = lo; k <= hi; ++k) {
            const double p = std::norm(buf[k]) + 1e-12;
            log_sum += std::log(p);
            sum += p;
        }
        const double count = hi - lo + 1;
        flatness[f] = std::exp(log_sum / count) / (sum / count);
    }

    // Noise floor: from the 50 ms average energy.
    std::vector<double> smooth(frames);
    for (long f = 0; f < frames; ++f) {
        double s = 0;
        int c = 0;
        // Powers, not decibels, are averaged: a quiet frame beside loud ones does not
        // drag the average down to look like a pause.
        for (long k = std::max(0L, f - 2); k <= std::min(frames - 1, f + 2); ++k, ++c) s += std::pow(10.0, energy[k] / 10);
        smooth[f] = 10 * std::log10(s / c);
    }
    // Nearby quiet parts follow a noise that changes; the quietest tenth of the whole
    // recording bounds the floor, so that long sustained voicing is not taken for noise.
    // Digital silence (a muted input) says nothing of the room's noise and is left out.
    std::vector<double> heard, audible(frames);
    for (long f = 0; f < frames; ++f) {
        bool near_silence = false;  // frames that overlap a muted stretch look quieter than the room
        for (long k = std::max(0L, f - 2); k <= std::min(frames - 1, f + 2); ++k) near_silence |= energy[k] < -80;
        audible[f] = near_silence ? 1e9 : smooth[f];
        if (!near_silence) heard.push_back(smooth[f]);
    }
    std::vector<double> floor = sliding_min(audible, 300);
    if (!heard.empty()) {
        std::nth_element(heard.begin(), heard.begin() + long(heard.size() / 10), heard.end());
        const double quiet = heard[heard.size() / 10] + 6.0;
        for (auto& v : floor) v = std::min(v, quiet);
    }

    std::vector<double> score(frames);
    for (long f = 0; f < frames; ++f) {
        if (energy[f] < -60) continue;  // too quiet to be anyone speaking into a microphone
        const double snr = energy[f] - std::max(floor[f], -75.0);
        const double loud = logistic((snr - 9.0) / 2.5);
        const double shaped = 0.4 + 0.6 * std::clamp(1.0 - flatness[f] / 0.5, 0.0, 1.0);
        score[f] = loud * shaped;
    }
    std::vector<double> avg(frames);
    for (long f = 0; f < frames; ++f) {
        const long a = std::max(0L, f - 1), b = std::min(frames - 1, f + 1);
        double s = 0;
        for (long k = a; k <= b; ++k) s += score[k];
        avg[f] = s / double(b - a + 1);
    }

    const double start_at = o.threshold, keep_at = std::max(0.01, double(o.threshold) - 0.15);
    const long min_silence = std::max(1L, long(o.min_silence_ms) / 10);
    const long min_speech = std::max(1L, long(o.min_speech_ms) / 10);
    const long max_speech = o.max_speech_s > 0 ? long(o.max_speech_s * 100) : 0;
    std::vector<std::pair<long, long>> stretches;  // frames
    bool in_speech = false;
    long begin = 0, quiet_since = -1;
    for (long f = 0; f < frames; ++f) {
        if (!in_speech) {
            if (avg[f] >= start_at) {
                in_speech = true;
                begin = f;
                quiet_since = -1;
            }
            continue;
        }
        if (avg[f] >= keep_at) {
            quiet_since = -1;
        } else if (quiet_since < 0) {
            quiet_since = f;
        }
        if (quiet_since >= 0 && f - quiet_since + 1 >= min_silence) {
            stretches.emplace_back(begin, quiet_since);
            in_speech = false;
        } else if (max_speech && f - begin >= max_speech) {
            // Too long: cut at the pause in progress, else here.
            const long cut = quiet_since >= 0 ? quiet_since : f;
            stretches.emplace_back(begin, cut);
            begin = cut;
            quiet_since = -1;
        }
    }
    if (in_speech) stretches.emplace_back(begin, quiet_since >= 0 ? quiet_since : frames);

    std::vector<SpeechChunk> chunks;
    for (auto [a, b] : stretches)
        if (b - a >= min_speech) chunks.push_back({a * hop, std::min(n, b * hop)});
    // Padding: a gap narrower than two paddings is shared between its neighbours.
    const long pad = long(o.speech_pad_ms) * sample_rate / 1000;
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (i == 0) chunks[i].start = std::max(0L, chunks[i].start - pad);
        if (i + 1 < chunks.size()) {
            const long gap = chunks[i + 1].start - chunks[i].end;
            if (gap < 2 * pad) {
                chunks[i].end += gap / 2;
                chunks[i + 1].start -= gap - gap / 2;
            } else {
                chunks[i].end += pad;
                chunks[i + 1].start -= pad;
            }
        } else {
            chunks[i].end = std::min(n, chunks[i].end + pad);
        }
    }
    return chunks;
}

SpeechTimeMap::SpeechTimeMap(const std::vector<SpeechChunk>& chunks, int sample_rate) {
    double joined = 0;
    for (const auto& c : chunks) {
        const double len = double(c.end - c.start) / sample_rate;
        joined_start_.push_back(joined);
        original_start_.push_back(double(c.start) / sample_rate);
        length_.push_back(len);
        joined += len;
    }
}

double SpeechTimeMap::original(double t, bool is_end) const {
    if (joined_start_.empty()) return t;
    size_t i = 0;
    while (i + 1 < joined_start_.size()) {
        const double chunk_end = joined_start_[i] + length_[i];
        if (t < chunk_end || (is_end && t <= chunk_end)) break;
        ++i;
    }
    return original_start_[i] + std::min(std::max(0.0, t - joined_start_[i]), length_[i] + (i + 1 == joined_start_.size() ? 1e9 : 0));
}

}  // namespace engine
