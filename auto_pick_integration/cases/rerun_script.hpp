#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "case_report.hpp"

namespace auto_pick {

// A POSIX shell script that runs the tool again exactly as a case ran it, left in the failing
// case's kept home so that the failure can be reproduced by hand: the same launcher, arguments
// and environment changes in order, the same payload on standard input, and the case's live
// record in place, naming the script's shell as the live instance, as the case's named the test
// program, the tool's parent then and now.

// Set to anything but empty or "0", failing cases keep their scratch homes, each with the
// script in it.
inline constexpr const char* kKeepFailedHomesVariable = "TAVIK_KEEP_FAILED_HOMES";
inline constexpr const char* kRerunScriptName = "rerun.sh";

// Whether kKeepFailedHomesVariable asks for failing cases' homes to be kept.
[[nodiscard]] bool keeping_failed_homes();

// The script for the case `record` tells of, kept in the home at `kept`, whose absolute path it
// carries: run from anywhere else, or when that path holds no kept home of this program's (by
// its mark and owner), it changes nothing and says where it belongs. Nothing when the case had
// no command yet (it failed before).
[[nodiscard]] std::optional<std::string> rerun_script(const CaseRecord& record,
                                                      const std::filesystem::path& kept);

}  // namespace auto_pick
