// A listener that turns other applications down and is then killed: it ducks as a take's
// start does, says "giam" on its output and waits until it is killed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "services/am_luong.hpp"
#include "storage/noi_luu.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path data = argv[1];
  kivo::noi_luu::dat_thu_muc({data.parent_path(), data.parent_path(), data});
  kivo::am_luong::bat(0.2);
  kivo::am_luong::cho_xong();
  std::puts("giam");
  std::fflush(stdout);
  for (;;) pause();
}
