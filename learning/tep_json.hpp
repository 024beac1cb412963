// The learning state files (goi-y-hoc.json, hoc-tra-loi.json): one JSON object each,
// indented by one blank a level, non-ASCII as is, every line ended by CR LF.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>

#include "common/json.hpp"

namespace kivo::hoc {

// The object in the file; an empty object when the file is missing, unreadable, not
// JSON or not an object, so a damaged state file only costs what it held.
json::Json doc_doi_tuong(const std::filesystem::path& path);
// Replaces the file whole (temporary file and rename). Throws kivo::FileError.
void ghi_doi_tuong(const std::filesystem::path& path, const json::Json& value);
// The first of `members` that is a non-empty text in `record` (a history line's text is
// its "cuoi", else its "tho"); empty when none is.
std::string chu_dau_tien(const json::Json& record, std::initializer_list<const char*> members);
// The count kept under `key` in a counts object; 0 when there is none or it is no number.
long long so_lan(const json::Json& dem, const std::string& key);
// The text ghi_doi_tuong writes.
std::string van_ban_doi_tuong(const json::Json& value);

}  // namespace kivo::hoc
