#pragma once

#include <filesystem>
#include <string_view>

// Writes a live record of the tool's instance registry into `home`:
// tavikery/<tavik_id>/ready (empty) and then tavikery/<tavik_id>/info.json, naming this process
// as the instance. `tavik_id` is used as one path component as given. Fails the case with the
// underlying error.
void seed_live_record(const std::filesystem::path& home, std::string_view tavik_id,
                      std::string_view session_id);

// The same inside the directory open at `home_dir` (shown as `home` in messages): every step
// goes from that descriptor and follows no symbolic link, so a home whose path has been
// swapped for a link since it was created cannot redirect the record.
void seed_live_record(int home_dir, const std::filesystem::path& home, std::string_view tavik_id,
                      std::string_view session_id);
