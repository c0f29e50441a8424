#pragma once

namespace auto_pick {

// The program's own help: what it tests, how to name the tool, its variables and exit
// statuses, then the GoogleTest options that apply here. GoogleTest's own help would advertise
// options the program refuses (result streaming, repeats) and environment equivalents it
// ignores, and it says nothing of the tool.

// Before InitGoogleTest: whether the command line asks for help (--help, -h or -?), after
// printing it to standard output. The program then ends with status 0, running no case.
[[nodiscard]] bool print_help_if_asked(int argc, char** argv);

}  // namespace auto_pick
