#include "odd_starts.hpp"

namespace auto_pick {

// A Windows program's standard handles may be missing, but no handle of the program's own can
// take their place, and there is no file-size signal.
void settle_odd_start() noexcept {}

}  // namespace auto_pick
