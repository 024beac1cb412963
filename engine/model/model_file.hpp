// Reader of model.bin: the variables of a CTranslate2 model, by name.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace engine {

enum class DType : uint8_t { float32 = 0, int8 = 1, int16 = 2, int32 = 3, float16 = 4, bfloat16 = 5 };

const char* dtype_name(DType type);

struct Variable {
    std::vector<uint32_t> shape;  // empty for a scalar
    DType dtype = DType::float32;
    std::vector<uint8_t> bytes;   // row-major, little endian

    size_t count() const;
    // The values converted to float32, whatever the stored type.
    std::vector<float> to_float() const;
    // A scalar (or the first element) as a number.
    double scalar() const;
};

struct ModelFile {
    uint32_t binary_version = 0;
    std::string model_kind;
    uint32_t kind_revision = 0;
    std::map<std::string, Variable> variables;
    std::map<std::string, std::string> aliases;  // alias name -> stored name

    // Resolves aliases; nullptr when absent.
    const Variable* find(const std::string& name) const;
    // Throws Error naming the variable when it is absent.
    const Variable& get(const std::string& name) const;
};

// Throws Error for a missing, truncated or foreign file.
ModelFile read_model_file(const std::string& path);

float half_to_float(uint16_t h);

}  // namespace engine
