#pragma once

// Makes the harness end the program by the interrupting signal once the case it interrupted
// has been reported, so the exit status says how the program ended.
void end_after_interrupted_case();
