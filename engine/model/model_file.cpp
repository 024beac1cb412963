/*
 * Parses a mapped model.bin and serves its variables by name. read_model_file walks the bytes
 * once, front to back, through a bounds-checked Reader: the header, then the variables, then the
 * aliases. The variables it records point into the mapping instead of owning their values, so the
 * mapping held by the ModelFile must outlive their use. Values become float32 when a caller asks
 * through to_float, and release can then hand a variable's pages back to the system.
 */
#include "engine/model/model_file.hpp"

#include <cstring>

#include "engine/engine.hpp"
#include "engine/model/file_mapping.hpp"

namespace engine {

namespace {

// Bytes per element. The 0 after the switch answers a value outside the enum; read_model_file
// rejects such type bytes before it divides by this size.
size_t dtype_size(DType type) {
    switch (type) {
        case DType::float32: case DType::int32: return 4;
        case DType::int16: case DType::float16: case DType::bfloat16: return 2;
        case DType::int8: return 1;
    }
    return 0;
}

// Bounds-checked reading: a truncated file reports where it ends instead of reading past it.
class Reader {
public:
    // Neither the bytes nor the path are copied, so both must outlive the reader.
    Reader(const uint8_t* data, size_t size, const std::string& path) : data_(data), size_(size), path_(path) {}

    // Copies with memcpy because a field can start at any offset: after a name of odd length the
    // next integer is unaligned. Bytes are taken in the machine's own order, so the little-endian
    // file needs a little-endian host.
    template <typename T>
    T take() {
        need(sizeof(T));
        T value;
        std::memcpy(&value, data_ + pos_, sizeof(T));
        pos_ += sizeof(T);
        return value;
    }
    // A 16-bit length, then that many bytes. One trailing NUL counted in the length is dropped, so
    // "abc" stored with length 4 still matches a lookup by its plain name.
    std::string take_string() {
        const auto length = take<uint16_t>();
        need(length);
        std::string text(reinterpret_cast<const char*>(data_ + pos_), length);
        pos_ += length;
        if (!text.empty() && text.back() == '\0') text.pop_back();
        return text;
    }
    // Returns a pointer into the data itself, valid as long as the mapping is.
    const uint8_t* take_bytes(size_t n) {
        need(n);
        const uint8_t* bytes = data_ + pos_;
        pos_ += n;
        return bytes;
    }

private:
    void need(size_t n) const {
        // pos_ advances only after this check, so it stays within size_ and the subtraction cannot
        // wrap. Comparing pos_ + n with size_ could overflow for a huge n.
        if (size_ - pos_ < n)
            throw Error(path_ + ": the file is truncated (" + std::to_string(size_) +
                        " bytes, more expected at offset " + std::to_string(pos_) + ")");
    }
    const uint8_t* data_;
    size_t size_;
    const std::string& path_;
    size_t pos_ = 0;
};

}  // namespace

const char* dtype_name(DType type) {
    switch (type) {
        case DType::float32: return "float32";
        case DType::int8: return "int8";
        case DType::int16: return "int16";
        case DType::int32: return "int32";
        case DType::float16: return "float16";
        case DType::bfloat16: return "bfloat16";
    }
    return "unknown";
}

// Moves the 5-bit exponent and 10-bit mantissa into the 8 and 23 bits of a float, which represents
// every half exactly. The exponent biases differ by 127 - 15 = 112: 0x3C00 has exponent 15, which
// becomes 127 and gives 0x3F800000, 1.0.
float half_to_float(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000) << 16;
    uint32_t exponent = (h >> 10) & 0x1f;
    uint32_t mantissa = h & 0x3ff;
    uint32_t bits;
    if (exponent == 0x1f) {
        // Infinity has a zero mantissa and NaN a non-zero one; the shift keeps them apart.
        bits = sign | 0x7f800000 | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // Subnormal half: normalise it into a float.
        exponent = 113;
        // Doubles the mantissa and lowers the exponent to match until the leading bit reaches bit
        // 10, where a float leaves it implicit. 0x0001 takes 10 shifts and ends with exponent 103,
        // which is 2^-24. A zero mantissa must be caught before this loop, which would not end on
        // it.
        while ((mantissa & 0x400) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        bits = sign | (exponent << 23) | ((mantissa & 0x3ff) << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// An empty shape gives 1, a scalar's count, and a zero dimension gives 0. The product is not
// checked here; read_model_file has already checked it for overflow.
size_t Variable::count() const {
    size_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

std::vector<float> Variable::to_float() const {
    std::vector<float> out(count());
    to_float(0, out.size(), out.data());
    return out;
}

void Variable::to_float(size_t begin, size_t n, float* out) const {
    // The first test keeps count() - begin from wrapping, and the second avoids begin + n, which
    // could overflow and pass.
    if (begin > count() || n > count() - begin) throw Error("a variable was read past its end");
    const uint8_t* p = bytes + begin * dtype_size(dtype);
    switch (dtype) {
        // An empty vector may hand over a null out, which memcpy does not accept even for zero
        // bytes.
        case DType::float32: if (n) std::memcpy(out, p, n * 4); break;
        case DType::int8:
            // Integer types yield the stored integers as they are; no quantisation scale is
            // applied here.
            for (size_t i = 0; i < n; ++i) out[i] = static_cast<int8_t>(p[i]);
            break;
        case DType::int16:
            for (size_t i = 0; i < n; ++i) {
                int16_t v;
                std::memcpy(&v, p + 2 * i, 2);
                out[i] = v;
            }
            break;
        case DType::int32:
            for (size_t i = 0; i < n; ++i) {
                int32_t v;
                std::memcpy(&v, p + 4 * i, 4);
                // Beyond 2^24 in magnitude the value may be rounded, as a float has 24 bits of
                // precision.
                out[i] = static_cast<float>(v);
            }
            break;
        case DType::float16:
            for (size_t i = 0; i < n; ++i) {
                uint16_t v;
                std::memcpy(&v, p + 2 * i, 2);
                out[i] = half_to_float(v);
            }
            break;
        case DType::bfloat16:
            for (size_t i = 0; i < n; ++i) {
                uint16_t v;
                std::memcpy(&v, p + 2 * i, 2);
                // A bfloat16 is the upper half of a float32: 0x3F80 becomes 0x3F800000, 1.0.
                const uint32_t bits = uint32_t(v) << 16;
                std::memcpy(&out[i], &bits, 4);
            }
            break;
    }
}

// An empty variable yields 0. The value passes through float32, so a large int32 can lose its low
// bits despite the double.
double Variable::scalar() const {
    if (count() == 0) return 0;
    float value;
    to_float(0, 1, &value);
    return value;
}

const Variable* ModelFile::find(const std::string& name) const {
    // A stored name takes precedence over an alias of the same name.
    auto it = variables.find(name);
    if (it != variables.end()) return &it->second;
    // An alias also stands for the companions of its target ("_scale", "_zero").
    for (const char* suffix : {"", "_scale", "_zero"}) {
        // If "a" is an alias of "b", "a_scale" is cut to "a", resolved to "b" and looked up as
        // "b_scale".
        const std::string s = suffix;
        if (name.size() <= s.size() || name.compare(name.size() - s.size(), s.size(), s) != 0)
            continue;
        auto a = aliases.find(name.substr(0, name.size() - s.size()));
        if (a == aliases.end()) continue;
        it = variables.find(a->second + s);
        if (it != variables.end()) return &it->second;
    }
    return nullptr;
}

const Variable& ModelFile::get(const std::string& name) const {
    const Variable* v = find(name);
    if (!v) throw Error("model.bin has no variable " + name);
    return *v;
}

void ModelFile::release(const Variable& v) const { release_pages({mapping, mapped_size}, v.bytes, v.size); }

ModelFile read_model_file(const std::string& path) {
    // Mapped, not read: the weights are converted straight from the page cache and no
    // second copy of the file is ever held.
    ModelFile file;
    FileMapping mapped = map_file(path);
    file.mapping = std::move(mapped.data);
    file.mapped_size = mapped.size;
    // An empty file comes as a null pointer with size 0; the first take then reports truncation
    // before touching it.
    Reader r(static_cast<const uint8_t*>(file.mapping.get()), file.mapped_size, path);

    file.binary_version = r.take<uint32_t>();
    // Versions 4 to 6 store a dtype byte per variable, which is all that is published.
    if (file.binary_version < 4 || file.binary_version > 6)
        throw Error(path + ": not a model.bin this engine reads (binary version " +
                    std::to_string(file.binary_version) + ", expected 4 to 6)");
    file.model_kind = r.take_string();
    file.kind_revision = r.take<uint32_t>();
    if (file.model_kind != "WhisperSpec")
        throw Error(path + ": the model is a " + (file.model_kind.empty() ? "unnamed" : file.model_kind) +
                    ", not a Whisper model");
    if (file.kind_revision > 3)
        throw Error(path + ": WhisperSpec revision " + std::to_string(file.kind_revision) +
                    " is newer than this engine reads (3)");

    const auto num_variables = r.take<uint32_t>();
    for (uint32_t i = 0; i < num_variables; ++i) {
        // A record is a name, a rank byte, that many 32-bit dimensions, a type byte, a 32-bit byte
        // count and the raw values. Reading these in another order would misplace whatever
        // follows.
        std::string name = r.take_string();
        Variable v;
        const auto rank = r.take<uint8_t>();
        for (uint8_t d = 0; d < rank; ++d) v.shape.push_back(r.take<uint32_t>());
        const auto type = r.take<uint8_t>();
        // Must precede the cast: dtype_size would return 0 for an unknown type, and the size check
        // below divides by it.
        if (type > 5) throw Error(path + ": variable " + name + " has an unknown type " + std::to_string(type));
        v.dtype = static_cast<DType>(type);
        const auto num_bytes = r.take<uint32_t>();
        // The element count is checked before it can wrap around: a shape of 2^32 x 2^32
        // would otherwise count as 0 elements and pass.
        uint64_t elements = 1;
        bool wraps = false;
        // The flag is sticky because a later step can look fine again, for instance when a zero
        // dimension follows the overflow.
        for (uint32_t d : v.shape) wraps |= __builtin_mul_overflow(elements, uint64_t(d), &elements);
        // The remainder is tested too because the division drops it: 9 bytes of float32 divide to
        // 2 elements and would match a shape of 2.
        if (wraps || elements != num_bytes / dtype_size(v.dtype) || num_bytes % dtype_size(v.dtype) != 0)
            throw Error(path + ": variable " + name + " holds " + std::to_string(num_bytes) +
                        " bytes, which does not fit its shape");
        v.bytes = r.take_bytes(num_bytes);
        v.size = num_bytes;
        // emplace keeps the first variable when a name is repeated.
        file.variables.emplace(std::move(name), std::move(v));
    }
    const auto num_aliases = r.take<uint32_t>();
    for (uint32_t i = 0; i < num_aliases; ++i) {
        std::string alias = r.take_string();
        std::string target = r.take_string();
        // A target must be a stored variable, not another alias, so find resolves an alias in a
        // single step.
        if (!file.variables.count(target))
            throw Error(path + ": alias " + alias + " points to a missing variable " + target);
        file.aliases.emplace(std::move(alias), std::move(target));
    }
    return file;
}

}  // namespace engine
