/*
 * Supplies engine tests with generated models, scratch folders and feature arrays. A model is
 * looked up by a hash of its arguments and the script files' modification times; on a miss it is
 * built in a per-process folder and renamed into place, so the cache name does not show a
 * half-written model.
 */
#include "test_models.hpp"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>

#include "engine/npy.hpp"
#include "make_model.hpp"

namespace fs = std::filesystem;

namespace engine_test {

std::string oracle_dir() { return std::string(KIVO_SOURCE_DIR) + "/tests/data/oracle"; }

std::string temp_folder(const std::string& name) {
    // The process id keeps concurrent test processes apart; asking for the same name again within
    // one process empties the earlier folder.
    const fs::path p = fs::path(KIVO_BINARY_DIR) / "engine-test-tmp" / (name + "-" + std::to_string(getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p.string();
}

std::string test_model(const std::string& arguments) {
    const fs::path tools = fs::path(KIVO_SOURCE_DIR) / "tools";
    // The key changes with the arguments and with the maker's own files.
    std::string stamp = arguments;
    for (const char* f : {"make_test_model.py", "ct2_model.py"})
        stamp += std::to_string(fs::last_write_time(tools / f).time_since_epoch().count());
    const fs::path root = fs::path(KIVO_BINARY_DIR) / "engine-test-models";
    const fs::path final_dir = root / std::to_string(std::hash<std::string>{}(stamp));
    if (fs::exists(final_dir / "model.bin")) return final_dir.string();
    fs::create_directories(root);
    const fs::path tmp = root / ("tmp-" + std::to_string(getpid()));
    fs::remove_all(tmp);
    const std::string script = (tools / "make_test_model.py").generic_string();
    if (!run_model_maker(script, tmp.generic_string(), arguments) || !fs::exists(tmp / "model.bin"))
        throw std::runtime_error("make_test_model.py failed: " + script + " " + tmp.generic_string() + " " + arguments);
    std::error_code ec;
    fs::rename(tmp, final_dir, ec);  // another test process may have been quicker
    // The rename fails when the other process's non-empty folder is already there; that one is
    // returned and this copy dropped.
    if (ec) fs::remove_all(tmp);
    return final_dir.string();
}

engine::Features read_features_npy(const std::string& path) {
    engine::NpyArray a = engine::read_npy(path);
    // Counts from the back, so a leading batch axis is accepted: shape {1, 80, 3000} gives 80 mels
    // and 3000 frames.
    const size_t mels = a.shape[a.shape.size() - 2], frames = a.shape.back();
    return {int(mels), int(frames), std::move(a.data)};
}

engine::Features random_features(int n_mels, int frames, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(-0.5f, 0.4f);
    engine::Features f{n_mels, frames, std::vector<float>(size_t(n_mels) * frames)};
    for (auto& v : f.data) v = std::clamp(dist(rng), -1.5f, 1.5f);
    return f;
}

}  // namespace engine_test
