// Reader of model.bin: the variables of a CTranslate2 model, by name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace engine {

enum class DType : uint8_t { float32 = 0, int8 = 1, int16 = 2, int32 = 3, float16 = 4, bfloat16 = 5 };

const char* dtype_name(DType type);

struct Variable {
    std::vector<uint32_t> shape;  // empty for a scalar
    DType dtype = DType::float32;
    const uint8_t* bytes = nullptr;  // row-major, little endian, inside the file's mapping
    size_t size = 0;                 // bytes

    size_t count() const;
    // The values converted to float32, whatever the stored type.
    std::vector<float> to_float() const;
    // Values [begin, begin + n) converted to float32.
    void to_float(size_t begin, size_t n, float* out) const;
    // A scalar (or the first element) as a number.
    double scalar() const;
};

struct ModelFile {
    std::shared_ptr<const void> mapping;  // the file, mapped read-only; variables point into it
    size_t mapped_size = 0;
    uint32_t binary_version = 0;
    std::string model_kind;
    uint32_t kind_revision = 0;
    std::map<std::string, Variable> variables;
    std::map<std::string, std::string> aliases;  // alias name -> stored name

    // Resolves aliases; nullptr when absent.
    const Variable* find(const std::string& name) const;
    // Throws Error naming the variable when it is absent.
    const Variable& get(const std::string& name) const;
    // Gives the pages of a variable that has been converted back to the system: loading
    // then holds little more than the converted model at any time. Reading the variable
    // again still works (the pages are read from the file again).
    void release(const Variable& v) const;
};

// Maps the file; throws Error for a missing, truncated or foreign file.
ModelFile read_model_file(const std::string& path);

float half_to_float(uint16_t h);

}  // namespace engine
