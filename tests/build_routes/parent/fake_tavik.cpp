// The parent project's own tavik: answers the session-start hook well, or (FAKE_TAVIK_BROKEN)
// announces auto-pick whatever it is given (and prints GoogleTest's skip mark).
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "plugin-session-start") != 0) return 2;
    const std::string payload{std::istreambuf_iterator<char>(std::cin), {}};
    const char* handoff = std::getenv("TAVIK_HANDOFF_CHILD");
#ifdef FAKE_TAVIK_BROKEN
    const bool silent = false;
#else
    const bool silent = payload.find(R"("source":"startup")") == std::string::npos ||
                        payload.find(R"("agent_type":"veyra")") != std::string::npos ||
                        (handoff != nullptr && std::strcmp(handoff, "1") == 0);
#endif
    if (!silent) {
        std::cout << R"({"hookSpecificOutput":{"hookEventName":"SessionStart",)"
                  << R"("additionalContext":"<zqt-live-auto-pick>parent</zqt-live-auto-pick>"}})"
                  << '\n';
#ifdef FAKE_TAVIK_BROKEN
        std::cout << "[  SKIPPED ]\n";  // GoogleTest's skip mark, which must change no verdict
#endif
    }
    return 0;
}
