/*
 * Turns mono samples into log-mel features and cuts fixed-size windows out of them. The filter
 * bank is built apart and passed in; the spectrum is a plain matrix product of windowed frames
 * with a DFT basis, done in blocks across threads, and a second product applies the filters. The
 * logarithm and the clamp wait until the blocks are done, as the floor depends on the loudest
 * value of the whole input. Sums run in double and are narrowed to float at the end.
 */
#include "engine/features.hpp"

#include <algorithm>
#include <cmath>

#include <cblas.h>

#include "engine/ops/parallel.hpp"

namespace engine {

namespace {

// Linear below 1000 Hz and logarithmic above: 1000 Hz is mel 15, and 6400 Hz is 15 + 27 = 42.
// mel_to_hz inverts this, so both must keep the same constants.
double hz_to_mel(double f) {
    const double f_sp = 200.0 / 3, min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp, logstep = std::log(6.4) / 27.0;
    return f >= min_log_hz ? min_log_mel + std::log(f / min_log_hz) / logstep : f / f_sp;
}

double mel_to_hz(double m) {
    const double f_sp = 200.0 / 3, min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp, logstep = std::log(6.4) / 27.0;
    return m >= min_log_mel ? min_log_hz * std::exp(logstep * (m - min_log_mel)) : f_sp * m;
}

}  // namespace

std::vector<float> mel_filters(int sample_rate, int n_fft, int n_mels) {
    const int bins = n_fft / 2 + 1;
    std::vector<double> fft_freqs(bins), mel_f(n_mels + 2);
    for (int i = 0; i < bins; ++i) fft_freqs[i] = double(sample_rate) / 2 * i / (bins - 1);
    const double lo = hz_to_mel(0), hi = hz_to_mel(sample_rate / 2.0);
    // Two extra points, since filter m spans points m to m + 2 and neighbours overlap.
    for (int i = 0; i < n_mels + 2; ++i) mel_f[i] = mel_to_hz(lo + (hi - lo) * i / (n_mels + 1));
    std::vector<float> weights(size_t(n_mels) * bins);
    for (int m = 0; m < n_mels; ++m) {
        // A triangle of height 2 / base has area 1, so wide high-frequency filters do not outweigh
        // narrow ones.
        const double enorm = 2.0 / (mel_f[m + 2] - mel_f[m]);
        for (int b = 0; b < bins; ++b) {
            const double lower = (fft_freqs[b] - mel_f[m]) / (mel_f[m + 1] - mel_f[m]);
            const double upper = (mel_f[m + 2] - fft_freqs[b]) / (mel_f[m + 2] - mel_f[m + 1]);
            // The smaller slope gives the triangle; outside it one slope is negative and the
            // weight becomes 0.
            weights[size_t(m) * bins + b] = float(std::max(0.0, std::min(lower, upper)) * enorm);
        }
    }
    return weights;
}

Features compute_log_mel(std::span<const float> audio, const std::vector<float>& filters, int n_mels, int n_fft,
                         int hop) {
    const int bins = n_fft / 2 + 1, pad = n_fft / 2;
    const long length = long(audio.size()) + hop;  // the appended zeros
    // 16000 samples with hop 160 give 16160 / 160 = 101 frames; empty audio still gives one.
    const long frames = length / hop;              // centred frames less the last one
    auto sample = [&](long i) -> double {          // the padded signal, reflected at both ends
        i -= pad;
        // With a single sample the reflection below would swing between 1 and -1 forever. It loops
        // because input shorter than the padding may need several reflections.
        if (length == 1) return 0;
        while (i < 0 || i >= length) i = i < 0 ? -i : 2 * (length - 1) - i;
        return i < long(audio.size()) ? audio[i] : 0.0;
    };

    // The DFT as one product per block of frames: [frames][n_fft] x [n_fft][cos | sin].
    std::vector<double> basis(size_t(n_fft) * 2 * bins), window(n_fft), mel(size_t(n_mels) * bins);
    for (int n = 0; n < n_fft; ++n) {
        window[n] = 0.5 - 0.5 * std::cos(2 * M_PI * n / n_fft);
        for (int k = 0; k < bins; ++k) {
            // The remainder keeps the angle within one turn, where cosine and sine lose less
            // precision.
            const double angle = 2 * M_PI * double((long(n) * k) % n_fft) / n_fft;
            basis[size_t(n) * 2 * bins + k] = std::cos(angle);
            basis[size_t(n) * 2 * bins + bins + k] = -std::sin(angle);
        }
    }
    std::copy(filters.begin(), filters.end(), mel.begin());

    Features out;
    out.n_mels = n_mels;
    out.frames = int(frames);
    std::vector<double> logmel(size_t(frames) * n_mels);
    blas_on_calling_thread();
    const long block = 256;
    const long blocks = (frames + block - 1) / block;
    // Each range has its own scratch buffers and each block writes its own rows of logmel, so no
    // lock is needed.
    parallel_for(size_t(blocks), [&](size_t b0, size_t b1) {
        std::vector<double> input(size_t(block) * n_fft), spectrum(size_t(block) * 2 * bins), power(size_t(block) * bins);
        for (size_t bi = b0; bi < b1; ++bi) {
            const long f0 = long(bi) * block, count = std::min(block, frames - f0);
            for (long f = 0; f < count; ++f)
                for (int n = 0; n < n_fft; ++n) input[size_t(f) * n_fft + n] = sample((f0 + f) * hop + n) * window[n];
            cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(count), 2 * bins, n_fft, 1.0, input.data(),
                        n_fft, basis.data(), 2 * bins, 0.0, spectrum.data(), 2 * bins);
            for (long f = 0; f < count; ++f)
                for (int k = 0; k < bins; ++k) {
                    const double re = spectrum[size_t(f) * 2 * bins + k], im = spectrum[size_t(f) * 2 * bins + bins + k];
                    power[size_t(f) * bins + k] = re * re + im * im;
                }
            cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(count), n_mels, bins, 1.0, power.data(), bins,
                        mel.data(), bins, 0.0, logmel.data() + size_t(f0) * n_mels, n_mels);
        }
    });
    double top = -INFINITY;
    for (auto& v : logmel) {
        v = std::log10(std::max(v, 1e-10));
        top = std::max(top, v);
    }
    // Transposes from frame-major to the [n_mels][frames] order that window_of reads.
    out.data.resize(size_t(frames) * n_mels);
    for (long f = 0; f < frames; ++f)
        for (int m = 0; m < n_mels; ++m)
            out.data[size_t(m) * frames + f] = float((std::max(logmel[size_t(f) * n_mels + m], top - 8.0) + 4.0) / 4.0);
    return out;
}

// With 3000 feature frames, seek 2900 and size and window 3000, 100 frames are copied and 2900
// stay zero. seek must not be negative.
std::vector<float> window_of(const Features& features, int seek, int size, int window_frames) {
    std::vector<float> w(size_t(features.n_mels) * window_frames, 0.0f);
    const int take = std::max(0, std::min({size, window_frames, features.frames - seek}));
    for (int m = 0; m < features.n_mels; ++m)
        std::copy_n(features.data.data() + size_t(m) * features.frames + seek, take, w.data() + size_t(m) * window_frames);
    return w;
}

}  // namespace engine
