// Dictionary sync through a cloud folder: several machines of one user point
// `thu_muc_dong_bo` at the same folder of a cloud drive, and each merges its own
// dictionary files with the copies in that folder, so that no line is lost on either
// side and, where the copies disagree about one entry, the copy changed last wins. The
// program never talks to the cloud service; the drive copies the folder between machines.
//
// Only the three files below are ever written, and only directly inside the sync folder
// and the user folder; their names never come from the files' contents.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/tu_dien.hpp"

namespace kivo::dong_bo {

// The files, in the order they are merged.
inline constexpr std::string_view FILE_DONG_BO[] = {tu_dien::F_SUA_TU, tu_dien::F_TU_KHOA, tu_dien::F_GO_TAT};

// For each file, how many of its two copies were rewritten (0, 1 or 2).
using KetQua = std::vector<std::pair<std::string, int>>;

// Does nothing for an empty folder (absent result). Otherwise creates the folder and the
// ones above it when missing, then merges the three files in order. Any file error ends
// the run there and is thrown; a copy that is not UTF-8 is such an error.
std::optional<KetQua> dong_bo(const std::filesystem::path& thu_muc);

// Merges one file between the user folder and `thu_muc`; returns how many copies were
// rewritten. When one copy is missing the other is copied over with its modification
// time (result 0). Otherwise the older copy's lines come first, each entry once at the
// place it was first met, with the text of the last line that had it (the newer copy's
// over the older's; equal times make the sync copy the newer). The result starts with
// the newer copy's header of comment lines (else the older's) and every line ends with
// CR LF. Only copies whose text differs (line ends aside) are rewritten, the local one
// first. The correction-pair and keyword files are merged under the learning lock.
int gop(std::string_view ten, const std::filesystem::path& thu_muc);

// "sua-tu.txt: 0, tu-khoa.txt: 1, go-tat.txt: 0"
std::string mo_ta(const KetQua& ket_qua);

// One run of the listener's sync job: dong_bo with the folder; a change is logged
// "Đồng bộ từ điển: ..." (INFO), a failure "Đồng bộ lỗi: ..." (WARNING). Never throws.
void chay_mot_lan(const std::string& thu_muc);

}  // namespace kivo::dong_bo
