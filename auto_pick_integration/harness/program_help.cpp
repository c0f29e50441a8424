#include "program_help.hpp"

#include <cstdio>
#include <string_view>

namespace auto_pick {

namespace {

constexpr const char* kHelp =
    "Usage: auto_pick_integration [GoogleTest options below]\n"
    "\n"
    "Holds `tavik plugin-session-start`, the session-start hook of the tavik tool, to its\n"
    "auto-pick contract in four cases, each run in a private scratch home that is removed\n"
    "when the case ends.\n"
    "\n"
    "The tavik under test is named in the environment, never as an argument:\n"
    "  TAVIK_BIN=/path/to/tavik auto_pick_integration\n"
    "Without TAVIK_BIN: the build's choice (make run and CTest hand it over in\n"
    "AUTO_PICK_BUILD_TAVIK), else tavik beside this program. The first line of a run names\n"
    "the tool and where it came from.\n"
    "\n"
    "Environment:\n"
    "  TAVIK_BIN            the tavik to test; wins over the build's choice\n"
    "  TAVIK_RUNNER         a launcher the tool is started through, split at spaces\n"
    "                       (e.g. qemu-aarch64)\n"
    "  TAVIK_RUN_TIMEOUT    seconds each run may take before its tool is ended and the case\n"
    "                       fails (default: no limit; 30 under the build's CTest)\n"
    "  TAVIK_CAPTURE_LIMIT  bytes each output stream may reach before the case fails\n"
    "                       (default: 16777216, 16 MiB)\n"
    "  TAVIK_KEEP_FAILED_HOMES=1\n"
    "                       a failing case keeps its scratch home, with rerun.sh in it that\n"
    "                       runs the tool again as the case did; the failure names it\n"
    "                       (POSIX; by default every home is removed)\n"
    "\n"
    "Exit status:\n"
    "  0  every selected case passed (or --help, --gtest_list_tests)\n"
    "  1  a case failed, the tool could not be found or started, the filter selected no\n"
    "     case, or the report was not written whole\n"
    "  2  a usage error: an argument that is not an option below, a setting above that is\n"
    "     not a number, a report target that is no regular file or cannot be replaced\n"
    "  killed by the signal: interrupted (SIGINT, SIGTERM, SIGHUP, SIGQUIT), after the\n"
    "     report is written\n"
    "\n"
    "GoogleTest options that apply, on the command line only (GTEST_FILTER, GTEST_REPEAT,\n"
    "GTEST_BRIEF and the sharding variables are ignored; results are not streamed and cases\n"
    "are not repeated):\n"
    "  --gtest_list_tests\n"
    "      List the cases instead of running them.\n"
    "  --gtest_filter=POSITIVE_PATTERNS[-NEGATIVE_PATTERNS]\n"
    "      Run only the cases that match ('*' any text, '?' one character, ':' between\n"
    "      patterns), e.g. --gtest_filter='*clean*'.\n"
    "  --gtest_output=(xml|json)[:DIRECTORY_PATH/|:FILE_PATH]\n"
    "      Write a report; each case records there what the tool was given.\n"
    "  --gtest_brief=1\n"
    "      Print only failures.\n"
    "  --gtest_color=(yes|no|auto)\n"
    "      Colour the console; the default is auto.\n"
    "  --gtest_print_time=0\n"
    "      Leave out each case's time.\n"
    "  --gtest_shuffle, --gtest_random_seed=NUMBER\n"
    "      Run the cases in a random order.\n"
    "  --gtest_break_on_failure\n"
    "      Stop in the debugger at the first failure.\n";

}  // namespace

bool print_help_if_asked(int argc, char** argv) {
    // Starts at 1 because argv[0] is not an argument; with none given the loop does not run.
    for (int i = 1; i < argc; ++i) {
        // As a string_view the comparisons below test the text; between char pointers they would
        // test addresses.
        const std::string_view argument = argv[i];
        // Only a whole argument counts: "--help=1" is passed over, while "--gtest_brief=1 -h"
        // matches at i = 2.
        if (argument != "--help" && argument != "-h" && argument != "-?") continue;
        (void)std::fputs(kHelp, stdout);
        (void)std::fflush(stdout);
        // Leaving at the first match prints the help once even for "-h --help". A failed write
        // still counts as help given.
        return true;
    }
    return false;
}

}  // namespace auto_pick
