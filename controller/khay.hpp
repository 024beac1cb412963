// The listener's tray icon: its picture, and the menu the controller builds on it (the
// controller's own operations on the tray are KiVo::_cai_tray, cap_nhat_tray, bat_tat,
// nap_lai_khoa, _mo and _tai_tang_toc, in khay.cpp).
#pragma once

#include <filesystem>

#include "platform/tray.hpp"

struct Tcl_Interp;

namespace kivo::ki_vo {

inline constexpr const char* TEN_KHAY = "KiVo";  // the icon's identifier
inline constexpr const char* F_BIEU_TUONG = "ki-vo.png";
inline constexpr int CO_KHAY = 64;  // the tray picture's width and height

// The picture drawn when the program's icon file cannot be opened: a dark filled circle
// ((17, 17, 17), opaque) in the box (2, 2)–(62, 62) of a transparent 64 × 64 square.
platform::TrayImage hinh_khay_mac_dinh();

// ki-vo.png of the program folder `goc` scaled to 64 × 64, else the drawn picture.
platform::TrayImage hinh_khay(const std::filesystem::path& goc);

// Makes the program's icon (the sizes of it under goc/icons/hicolor) the default icon of
// the interpreter's Tk windows; without the files nothing changes. Main loop.
void dat_bieu_tuong_tk(Tcl_Interp* interp, const std::filesystem::path& goc);

}  // namespace kivo::ki_vo
