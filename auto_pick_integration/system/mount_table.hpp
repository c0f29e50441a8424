#pragma once

#include <string>
#include <string_view>
#include <vector>

// The mounts a process sees, as Linux lists them in /proc/self/mountinfo.
struct MountEntry {
    std::string root;         // the path inside its file system that is mounted
    std::string mount_point;  // where, as a plain path
    std::string type;         // e.g. "cgroup2", "tmpfs"
    std::string super_options;
};

// The entries of `mountinfo`'s text, in its order; lines it cannot read are left out. Paths are
// given plain: mountinfo writes space, tab, line feed and backslash as three octal digits.
[[nodiscard]] std::vector<MountEntry> mount_table(std::string_view mountinfo);

// The lines of `text`, without their line feeds.
[[nodiscard]] std::vector<std::string_view> text_lines(std::string_view text);

// `text` split at every `separator`.
[[nodiscard]] std::vector<std::string_view> split_fields(std::string_view text, char separator);
