// Voice-activity detection without a neural model.
#pragma once

#include <span>
#include <vector>

#include "engine/engine.hpp"

namespace engine {

struct SpeechChunk {
    long start = 0;  // samples, end exclusive
    long end = 0;
};

std::vector<SpeechChunk> detect_speech(std::span<const float> audio, const VadOptions& options,
                                       int sample_rate = 16000);

// Maps times of the joined speech back to the original audio.
class SpeechTimeMap {
public:
    SpeechTimeMap(const std::vector<SpeechChunk>& chunks, int sample_rate);
    // A time on a joint maps to the start of the later chunk, or with is_end to the end
    // of the earlier one.
    double original(double joined_seconds, bool is_end = false) const;

private:
    std::vector<double> joined_start_, original_start_, length_;
};

}  // namespace engine
