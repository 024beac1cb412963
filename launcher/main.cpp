#include <string>
#include <vector>

#include "launcher/kivo.hpp"

int main(int argc, char** argv) {
  return kivo::kivo::chay(std::vector<std::string>(argv + 1, argv + argc));
}
