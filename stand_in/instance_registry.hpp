#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct LiveInstance {
    std::string id;  // the record's directory name, repaired to UTF-8 where it is not
    long long pid = 0;
    std::string mode;
};

struct RegistryScan {
    std::optional<LiveInstance> live;
    // One line when the registry cannot be read, naming it; else at most one line per record
    // that could not be read, never naming the record.
    std::vector<std::string> warnings;
};

// Looks through <home>/tavikery/ for a record that is live for `session_id`: a `ready` marker,
// an info.json with that session, state "live" and a pid that names a running process. Records
// are visited in name order; the first live one wins. Bad records are skipped, never followed
// out of the registry through symbolic links.
[[nodiscard]] RegistryScan find_live_instance(const std::filesystem::path& home,
                                              std::string_view session_id);
