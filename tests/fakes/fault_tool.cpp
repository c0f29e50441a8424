// A fake `tavik` that plays one fault (or one allowed variation) from a plan, the same binary
// on every platform, so that the fault matrix needs no shell.
//
// The plan is the file named by FAULT_TOOL_PLAN: steps run in order, each a line
// "<verb> [<number>...]" ended by a line feed. `out` and `err` are followed right after that
// line feed by exactly <count> raw bytes (any bytes: ill-formed UTF-8, carriage returns, NULs),
// and the next step starts right after them.
//
//   out <count>            write the bytes that follow to standard output
//   err <count>            write the bytes that follow to standard error
//   fill-out <count> <b>   write <count> copies of the byte with decimal value <b> to stdout
//   fill-err <count> <b>   the same on standard error
//   read-input             read standard input to its end, discarding it
//   close-input            close standard input without reading it
//   sleep <ms>             sleep that many milliseconds
//   background             the rest of the plan runs in a copy of this tool, started in the
//                          background with the same outputs and no input; this process ends
//                          at once with exit code 0
//   close-outputs          close standard output and standard error
//   touch <path>           create an empty file at <path> (the rest of the line)
//   write-pid <path>       write this process's id to the file at <path> (the rest of the line)
//   show-env <name>        write "<name as spelled>=<value>\n" to standard output for every
//                          variable whose name is <name> without regard to (ASCII) case
//   raise <signal>         raise that signal (a fault only POSIX systems give meaning to)
//   exit <code>            end with that exit code
//
// The end of the plan ends the tool with exit code 0. A plan that cannot be read or parsed
// ends it with exit code 125 and a message on standard error starting "fault_tool:".
// A file, not a variable, carries the plan: Windows keeps its environment as UTF-16 text,
// which cannot hold arbitrary bytes.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

constexpr int kBadPlan = 125;
constexpr std::size_t kChunk = std::size_t{64} * 1024;
constexpr std::string_view kResumeFlag = "--resume-at";

[[noreturn]] void bad_plan(const std::string& why) {
    (void)std::fprintf(stderr, "fault_tool: %s\n", why.c_str());
    std::exit(kBadPlan);
}

void write_bytes(std::FILE* stream, std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size() ||
        std::fflush(stream) != 0) {
        std::exit(kBadPlan);  // nobody is reading any more; nothing useful left to do
    }
}

void fill(std::FILE* stream, unsigned long long count, char byte) {
    const std::string chunk(kChunk, byte);
    while (count > 0) {
        const std::size_t now =
            static_cast<std::size_t>(std::min<unsigned long long>(count, chunk.size()));
        write_bytes(stream, std::string_view(chunk).substr(0, now));
        count -= now;
    }
}

void read_input() {
    std::vector<char> buffer(kChunk);
    while (std::fread(buffer.data(), 1, buffer.size(), stdin) > 0) {
    }
}

bool same_name(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

void show_env(std::string_view name) {
#ifdef _WIN32
    char** entries = _environ;
#else
    char** entries = environ;
#endif
    for (char** entry = entries; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        // Windows keeps per-drive directories under names starting with '='; skip the separator.
        const std::size_t eq = text.find('=', 1);
        if (eq != std::string_view::npos && same_name(text.substr(0, eq), name)) {
            write_bytes(stdout, std::string(text) + '\n');
        }
    }
}

// Starts this tool again, resuming the plan at `offset`, with the current outputs and no input.
bool start_copy(const char* self, std::size_t offset) {
    const std::string at = std::to_string(offset);
#ifdef _WIN32
    (void)self;
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return false;
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    std::wstring command = L"\"" + path + L"\" " +
                           std::wstring(kResumeFlag.begin(), kResumeFlag.end()) + L" " +
                           std::wstring(at.begin(), at.end());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // Inherited handles may have lost their inheritable mark; the copy needs both outputs.
    SetHandleInformation(startup.hStdOutput, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetHandleInformation(startup.hStdError, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
#else
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    const bool prepared =
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0;
    std::string flag(kResumeFlag);
    std::string self_copy = self;
    std::string at_copy = at;
    char* const argv[] = {self_copy.data(), flag.data(), at_copy.data(), nullptr};
    pid_t pid = 0;
    const bool started = prepared && posix_spawn(&pid, self, &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    return started;
#endif
}

std::string read_plan() {
    const char* path = std::getenv("FAULT_TOOL_PLAN");
    if (path == nullptr || *path == '\0') bad_plan("FAULT_TOOL_PLAN is not set");
    std::ifstream file(path, std::ios::binary);
    if (!file) bad_plan(std::string("cannot read the plan ") + path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

unsigned long long number(std::istringstream& words, const std::string& line) {
    unsigned long long value = 0;
    if (!(words >> value)) bad_plan("a number is missing in: " + line);
    return value;
}

int play(const std::string& plan, std::size_t at, const char* self) {
    while (at < plan.size()) {
        const std::size_t end = plan.find('\n', at);
        if (end == std::string::npos) bad_plan("the last step has no line feed");
        const std::string line = plan.substr(at, end - at);
        at = end + 1;
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        if (verb == "out" || verb == "err") {
            const unsigned long long count = number(words, line);
            if (count > plan.size() - at) bad_plan("fewer bytes than announced in: " + line);
            write_bytes(verb == "out" ? stdout : stderr, std::string_view(plan).substr(at, count));
            at += count;
        } else if (verb == "fill-out" || verb == "fill-err") {
            const unsigned long long count = number(words, line);
            const auto byte = static_cast<char>(number(words, line));
            fill(verb == "fill-out" ? stdout : stderr, count, byte);
        } else if (verb == "read-input") {
            read_input();
        } else if (verb == "close-input") {
            (void)std::fclose(stdin);
        } else if (verb == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(number(words, line)));
        } else if (verb == "background") {
            if (!start_copy(self, at)) bad_plan("cannot start a copy of the tool");
            return 0;
        } else if (verb == "close-outputs") {
            (void)std::fclose(stdout);
            (void)std::fclose(stderr);
        } else if (verb == "touch") {
            std::string path;
            std::getline(words >> std::ws, path);
            if (path.empty() || !std::ofstream(path, std::ios::binary)) {
                bad_plan("cannot create the file in: " + line);
            }
        } else if (verb == "write-pid") {
            std::string path;
            std::getline(words >> std::ws, path);
            std::ofstream file(path, std::ios::binary);
#ifdef _WIN32
            file << GetCurrentProcessId();
#else
            file << getpid();
#endif
            if (path.empty() || !file.flush()) bad_plan("cannot write the file in: " + line);
        } else if (verb == "show-env") {
            std::string name;
            if (!(words >> name)) bad_plan("a name is missing in: " + line);
            show_env(name);
        } else if (verb == "raise") {
            (void)std::raise(static_cast<int>(number(words, line)));
        } else if (verb == "exit") {
            return static_cast<int>(number(words, line));
        } else {
            bad_plan("unknown step: " + line);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // Bytes exactly as planned: no line-ending translation on any stream.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    std::size_t at = 0;
    if (argc == 3 && std::string_view(argv[1]) == kResumeFlag) {
        at = static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 10));
    }
    const int code = play(read_plan(), at, argv[0]);
    (void)std::fflush(nullptr);
    return code;
}
