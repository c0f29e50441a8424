#include "signal_names.hpp"

#include <csignal>
#include <cstring>
#include <utility>

#include "platform_features.hpp"

namespace auto_pick {

const char* signal_abbreviation(int sig) noexcept {
#if AUTO_PICK_HAVE_SIGABBREV_NP
    return sigabbrev_np(sig);
#else
    // The numbers differ between systems; the names do not.
    static constexpr std::pair<int, const char*> kNames[] = {
        {SIGHUP, "HUP"},       {SIGINT, "INT"},   {SIGQUIT, "QUIT"}, {SIGILL, "ILL"},
        {SIGTRAP, "TRAP"},     {SIGABRT, "ABRT"}, {SIGBUS, "BUS"},   {SIGFPE, "FPE"},
        {SIGKILL, "KILL"},     {SIGUSR1, "USR1"}, {SIGSEGV, "SEGV"}, {SIGUSR2, "USR2"},
        {SIGPIPE, "PIPE"},     {SIGALRM, "ALRM"}, {SIGTERM, "TERM"}, {SIGCHLD, "CHLD"},
        {SIGCONT, "CONT"},     {SIGSTOP, "STOP"}, {SIGTSTP, "TSTP"}, {SIGTTIN, "TTIN"},
        {SIGTTOU, "TTOU"},     {SIGURG, "URG"},   {SIGXCPU, "XCPU"}, {SIGXFSZ, "XFSZ"},
        {SIGVTALRM, "VTALRM"}, {SIGPROF, "PROF"}, {SIGSYS, "SYS"},
    };
    // A linear scan in which the first match wins, so a number listed twice would get its earlier
    // name.
    for (const auto& [number, name] : kNames) {
        if (number == sig) return name;
    }
    return nullptr;
#endif
}

std::string signal_name(int sig) {
    const char* abbrev = signal_abbreviation(sig);
    // SIGTERM is found as "TERM" and becomes "SIGTERM"; 0 has no name and becomes "signal 0".
    return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

}  // namespace auto_pick
