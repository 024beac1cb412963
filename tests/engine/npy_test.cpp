// .npy files: what numpy writes reads back; a header that lies is refused with an engine::Error.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "engine/engine.hpp"
#include "engine/npy.hpp"
#include "test_models.hpp"

namespace {

// A version 1.0 file with this header dictionary and these data bytes.
std::string npy(const std::string& dict, const std::string& data = "") {
    // Pads with spaces so that the 10 bytes before the dictionary, the dictionary and the newline
    // fill a multiple of 64. For shape (3,) the dictionary has 57 characters, so 60 spaces are
    // added and the header is 118 bytes long.
    std::string header = dict;
    while ((10 + header.size() + 1) % 64 != 0) header += ' ';
    header += '\n';
    std::string b("\x93NUMPY\x01\x00", 8);
    // The header length is stored low byte first and includes padding and newline: 118 gives 0x76,
    // then 0.
    b += char(header.size() & 0xff);
    b += char(header.size() >> 8);
    return b + header + data;
}

// The shape goes in as raw text, so a test can pass one that is not a valid tuple.
std::string f4(const std::string& shape) { return "{'descr': '<f4', 'fortran_order': False, 'shape': " + shape + ", }"; }

TEST(Npy, ReadsWhatItWritesAndEmptyArrays) {
    const std::string dir = engine_test::temp_folder("npy");
    const float v[] = {1.5f, -2, 3, 4, 5, 6};
    engine::write_npy(dir + "/a.npy", {2, 3}, v);
    const engine::NpyArray a = engine::read_npy(dir + "/a.npy");
    EXPECT_EQ(a.shape, (std::vector<size_t>{2, 3}));
    EXPECT_EQ(a.data, std::vector<float>(v, v + 6));

    // A zero in any place leaves no elements, yet the number of dimensions must survive.
    for (const char* shape : {"(0,)", "(0, 4)", "(4, 0)"}) {
        std::ofstream(dir + "/e.npy", std::ios::binary) << npy(f4(shape));
        const engine::NpyArray e = engine::read_npy(dir + "/e.npy");
        EXPECT_TRUE(e.data.empty()) << shape;
        EXPECT_EQ(e.shape.size(), shape == std::string("(0,)") ? 1u : 2u) << shape;
    }
    std::filesystem::remove_all(dir);
}

TEST(Npy, AHeaderThatLiesIsAnError) {
    // Shapes that cannot be parsed must be called malformed; well-formed ones that ask for more
    // data than follows must be called truncated. Shape (3,) needs 12 bytes and gets 8.
    const struct {
        const char* name;
        std::string bytes;
        const char* message;
    } cases[] = {
        // 2^62 x 4 elements wrap to 0 in a 64-bit count.
        {"count_wraps", npy(f4("(4611686018427387904, 4)")), "truncated"},
        {"count_wraps_x8", npy(f4("(2305843009213693952, 8)"), std::string(16, '\0')), "truncated"},
        {"dimension_too_long", npy(f4("(99999999999999999999999,)")), "malformed .npy shape"},
        {"dimension_not_a_number", npy(f4("(x,)")), "malformed .npy shape"},
        {"negative_dimension", npy(f4("(-1,)")), "malformed .npy shape"},
        {"more_than_held", npy(f4("(3,)"), std::string(8, '\0')), "truncated"},
    };
    const std::string dir = engine_test::temp_folder("npy-bad");
    for (const auto& c : cases) {
        std::ofstream(dir + "/b.npy", std::ios::binary) << c.bytes;
        try {
            engine::read_npy(dir + "/b.npy");
            // Does not end the loop, so the remaining cases still run.
            ADD_FAILURE() << c.name;
        } catch (const engine::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
