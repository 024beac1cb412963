#include "controller/khung_am.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kivo::ki_vo {
namespace {

TEST(KhungAm, LongBlocksTakeSeveralSlotsAndAFullListDropsTheRest) {
  KhungAm khung(3);
  khung.them(std::vector<float>(1000, 1.0f));  // 800 + 200
  khung.them(std::vector<float>(800, 2.0f));
  khung.them(std::vector<float>(800, 3.0f));  // no room left
  const auto khoi = khung.chep();
  ASSERT_EQ(khoi.size(), 3u);
  EXPECT_EQ(khoi[0], std::vector<float>(800, 1.0f));
  EXPECT_EQ(khoi[1], std::vector<float>(200, 1.0f));
  EXPECT_EQ(khoi[2], std::vector<float>(800, 2.0f));
  EXPECT_EQ(khung.noi().size(), 1800u);
  khung.xoa();
  EXPECT_TRUE(khung.chep().empty());
  khung.them(std::vector<float>(800, 4.0f));
  EXPECT_EQ(khung.noi(), std::vector<float>(800, 4.0f));
}

// The audio thread appends while take threads copy: every copy is a prefix of the blocks
// appended, each block whole (every sample of block i is i), and copies only grow.
TEST(KhungAm, ConcurrentCopiesSeeAPrefixOfWholeBlocks) {
  constexpr std::size_t SO = 4000;
  KhungAm khung(SO);
  std::atomic<bool> xong{false};
  std::atomic<int> loi{0};
  std::vector<std::thread> doc;
  for (int r = 0; r < 3; ++r)
    doc.emplace_back([&] {
      std::size_t truoc = 0;
      while (!xong.load()) {
        const auto khoi = khung.chep();
        if (khoi.size() < truoc) ++loi;
        truoc = khoi.size();
        for (std::size_t i = 0; i < khoi.size(); ++i)
          if (khoi[i].size() != 800 || khoi[i].front() != float(i) || khoi[i].back() != float(i) ||
              khoi[i][400] != float(i))
            ++loi;
      }
    });
  std::vector<float> khoi(800);
  for (std::size_t i = 0; i < SO; ++i) {
    std::fill(khoi.begin(), khoi.end(), float(i));
    khung.them(khoi);
  }
  xong = true;
  for (auto& t : doc) t.join();
  EXPECT_EQ(loi, 0);
  EXPECT_EQ(khung.so_khoi(), SO);
}

}  // namespace
}  // namespace kivo::ki_vo
