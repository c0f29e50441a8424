#pragma once

// Makes the harness end the program by the interrupting signal once the case it interrupted
// has been reported, so the exit status says how the program ended. Call before the result
// printer is put in place: end-of-test events reach the listeners in reverse order.
void end_after_interrupted_case();
