// The fix-last window: the last take's text in a box the user corrects by hand; saving
// hands the corrected text back (the controller learns the pairs from it and puts it on
// the clipboard). A Tk window of the main loop's root, made, changed and ended on the
// loop's thread only.
#pragma once

#include <functional>
#include <string>

struct Tcl_Interp;

namespace kivo::ki_vo {

// The window's path under the root.
inline constexpr const char* CUA_SO_SUA = ".kivo_sua";

struct ChuCuaSoSua {
  std::string tieu_de;  // fixwin.title
  std::string goi_y;    // fixwin.hint
  std::string nut_luu;  // common.save
};

// Opens the window on `interp`'s root holding `chu`, on top, with the focus in the box.
// Save gives the box's text, white space at both ends removed, to `khi_luu` and closes
// the window; closing it from the title bar gives nothing. While a window is open, a
// second call only raises it: what the user has typed there stays. Throws
// std::runtime_error when Tk refuses the window.
void mo_cua_so_sua(Tcl_Interp* interp, const ChuCuaSoSua& chu_cua_so, const std::string& chu,
                   std::function<void(const std::string& moi)> khi_luu);

}  // namespace kivo::ki_vo
