#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "scratch_home.hpp"

namespace auto_pick {

// The live record of the tool's instance registry that the clear case seeds in its home.

// Writes a live record of the tool's instance registry into the home open at `home_dir` (shown
// as `home` in messages): tavikery/<tavik_id>/ready (empty) and then
// tavikery/<tavik_id>/info.json, naming this process as the instance. `tavik_id` is used as one
// path component as given. Every step goes from that open directory and follows no link
// (symbolic link or junction), so a home whose path has been swapped for a link since it was
// created cannot redirect the record. Fails the case with the underlying error.
void seed_live_record(DirectoryHandle home_dir, const std::filesystem::path& home,
                      std::string_view tavik_id, std::string_view session_id);

// This process's identifier, which the record names as the live instance.
[[nodiscard]] long long this_process_id() noexcept;

// The text of info.json naming process `pid` as the live instance `tavik_id` of `session_id`.
// Fails the case when an id cannot be written as JSON (not UTF-8).
[[nodiscard]] std::string live_record_info(std::string_view tavik_id, std::string_view session_id,
                                           long long pid);

}  // namespace auto_pick
