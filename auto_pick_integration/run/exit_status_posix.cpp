#include "exit_status.hpp"

#include <sys/wait.h>

#include "signal_names.hpp"

namespace auto_pick {

bool ExitStatus::success() const noexcept {
    return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

bool ExitStatus::exited() const noexcept {
    return WIFEXITED(raw);
}

std::string ExitStatus::describe() const {
    if (WIFEXITED(raw)) return "exit code " + std::to_string(WEXITSTATUS(raw));
    if (!WIFSIGNALED(raw)) return "wait status " + std::to_string(raw);
    const int sig = WTERMSIG(raw);
    std::string text = "killed by signal " + std::to_string(sig);
    if (const char* abbrev = signal_abbreviation(sig)) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(raw)) text += ", core dumped";
    return text;
}

}  // namespace auto_pick
