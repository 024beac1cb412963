// The learning state files (goi-y-hoc.json, hoc-tra-loi.json): one JSON object each,
// indented by one blank a level, non-ASCII as is, CR LF between lines.
#pragma once

#include <filesystem>

#include "common/json.hpp"

namespace kivo::hoc {

// The object in the file; an empty object when the file is missing, unreadable, not
// JSON or not an object, so a damaged state file only costs what it held.
json::Json doc_doi_tuong(const std::filesystem::path& path);
// Replaces the file whole (temporary file and rename). Throws kivo::FileError.
void ghi_doi_tuong(const std::filesystem::path& path, const json::Json& value);
// The text ghi_doi_tuong writes.
std::string van_ban_doi_tuong(const json::Json& value);

}  // namespace kivo::hoc
