#include <string>
#include <vector>

#include "launcher/kivo.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  // The program's text is UTF-8 (its manifest makes that the code page of the command
  // line and the C runtime), but a console keeps a code page of its own: told UTF-8, it
  // shows the Vietnamese of the result lines and messages as written. The console's own
  // page comes back afterwards, for whatever runs in it next. (No console: both calls do
  // nothing.)
  const UINT trang_ma = GetConsoleOutputCP();
  if (trang_ma) SetConsoleOutputCP(CP_UTF8);
  const int ma = kivo::kivo::chay(std::vector<std::string>(argv + 1, argv + argc));
  if (trang_ma) SetConsoleOutputCP(trang_ma);
  return ma;
#else
  return kivo::kivo::chay(std::vector<std::string>(argv + 1, argv + argc));
#endif
}
