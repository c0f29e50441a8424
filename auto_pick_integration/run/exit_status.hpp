#pragma once

#include <string>

namespace auto_pick {

// How a process ended, as the system reports it.
struct ExitStatus {
    // As waitpid reports it; on Windows, the process's exit code.
    int raw = 0;

    [[nodiscard]] bool success() const noexcept;
    // Whether the process ended by itself, with an exit code: not killed by a signal, nor ended
    // by an exception.
    [[nodiscard]] bool exited() const noexcept;
    // "exit code N", or "killed by signal N (SIGNAME)"; on Windows "exit code N", or
    // "exception 0xC0000005" for a process ended by an exception.
    [[nodiscard]] std::string describe() const;
};

}  // namespace auto_pick
