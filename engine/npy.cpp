/*
 * Converts between .npy files and float32 arrays in C order. Reading loads the whole file, finds
 * its text header by format version, picks three values out of it by text search and copies the
 * data after every size has been checked against the bytes present. Writing produces version 1.0
 * files with float32 data, which the reader accepts.
 */
#include "engine/npy.hpp"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include "engine/engine.hpp"

namespace engine {

NpyArray read_npy(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(path + ": cannot open the file");
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 10 || std::memcmp(bytes.data(), "\x93NUMPY", 6) != 0) throw Error(path + ": not a .npy file");
    const int major = static_cast<unsigned char>(bytes[6]);
    size_t header_len, offset;
    if (major == 1) {
        // Two bytes, low one first: 0x76 0x00 is 118, so the data starts at 10 + 118 = 128.
        header_len = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
        offset = 10;
    } else {
        // Later versions store the length in four bytes, which makes the fixed part 12 bytes long.
        if (bytes.size() < 12) throw Error(path + ": truncated .npy header");
        uint32_t len;
        std::memcpy(&len, bytes.data() + 8, 4);
        header_len = len;
        offset = 12;
    }
    if (bytes.size() < offset + header_len) throw Error(path + ": truncated .npy header");
    const std::string header(bytes.data() + offset, header_len);
    offset += header_len;

    // Returns everything from the key's colon to the end of the header, not just the value, so
    // each caller must limit its own search.
    auto value_of = [&](const std::string& key) {
        const size_t at = header.find("'" + key + "'");
        if (at == std::string::npos) throw Error(path + ": .npy header lacks " + key);
        return header.substr(header.find(':', at) + 1);
    };
    const std::string descr = value_of("descr");
    const bool f4 = descr.find("'<f4'") != std::string::npos, f8 = descr.find("'<f8'") != std::string::npos;
    if (!f4 && !f8) throw Error(path + ": the array is not little-endian float32 or float64");
    // Only a True before the next comma belongs to this key. If there is none, find gives npos,
    // which is never less than the comma's position.
    if (value_of("fortran_order").find("True") < value_of("fortran_order").find(','))
        throw Error(path + ": Fortran-ordered arrays are not supported");
    const std::string shape_text = value_of("shape");
    NpyArray a;
    const size_t open = shape_text.find('('), close = shape_text.find(')');
    if (open == std::string::npos || close == std::string::npos) throw Error(path + ": malformed .npy shape");
    // Starts at 1 so that the empty shape () stands for a single value.
    size_t count = 1;
    std::string dims = shape_text.substr(open + 1, close - open - 1);
    size_t pos = 0;
    while (pos < dims.size()) {
        const size_t comma = dims.find(',', pos);
        const std::string item = dims.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        const size_t first = item.find_first_not_of(' '), last = item.find_last_not_of(' ');
        // "3, 4" splits into "3" and " 4"; a blank item is skipped and adds no dimension.
        if (first != std::string::npos) {
            // Digits only, and a count the file could hold: the product is checked before it
            // can wrap around.
            size_t d = 0;
            for (size_t i = first; i <= last; ++i) {
                if (item[i] < '0' || item[i] > '9' || d > (SIZE_MAX - 9) / 10)
                    throw Error(path + ": malformed .npy shape");
                d = d * 10 + size_t(item[i] - '0');
            }
            if (d != 0 && count > SIZE_MAX / d) throw Error(path + ": the array data is truncated");
            a.shape.push_back(d);
            count *= d;
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    const size_t item = f4 ? 4 : 8;
    // Dividing the remaining bytes avoids overflow in count * item. Extra bytes after the data are
    // ignored.
    if ((bytes.size() - offset) / item < count) throw Error(path + ": the array data is truncated");
    a.data.resize(count);
    if (count == 0) return a;
    if (f4) {
        std::memcpy(a.data.data(), bytes.data() + offset, count * 4);
    } else {
        for (size_t i = 0; i < count; ++i) {
            double d;
            // Copied rather than cast, as the header length need not leave the doubles aligned.
            std::memcpy(&d, bytes.data() + offset + 8 * i, 8);
            a.data[i] = float(d);
        }
    }
    return a;
}

// The caller's data must hold the product of shape floats, or one float for an empty shape.
void write_npy(const std::string& path, const std::vector<size_t>& shape, const float* data) {
    std::string dims;
    size_t count = 1;
    for (size_t d : shape) {
        dims += std::to_string(d) + ", ";
        count *= d;
    }
    // Drops the last ", " to leave "2, 3". A single dimension loses only the space, since "5,"
    // with its comma is what makes (5,) a tuple in Python.
    if (shape.size() > 1) dims.resize(dims.size() - 2);
    else if (shape.size() == 1) dims.resize(dims.size() - 1);
    // Spaces bring prefix, header and newline to a multiple of 64. For shape (2, 3) the text has
    // 59 characters, so 10 + 59 + 1 = 70 grows to 128.
    std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + dims + "), }";
    while ((10 + header.size() + 1) % 64 != 0) header += ' ';
    header += '\n';
    std::ofstream out(path, std::ios::binary);
    if (!out) throw Error(path + ": cannot write the file");
    // The length is given because the literal holds a zero byte, at which a plain string write
    // would stop.
    out.write("\x93NUMPY\x01\x00", 8);
    const uint16_t len = uint16_t(header.size());
    out.put(char(len & 0xff));
    out.put(char(len >> 8));
    out << header;
    out.write(reinterpret_cast<const char*>(data), std::streamsize(count * 4));
    if (!out) throw Error(path + ": write error");
}

}  // namespace engine
