// A fake `tavik` that writes down everything it was given into a fresh directory under
// $RECORD, then answers like a well-behaved hook.
//
// Its open descriptors and signal state are taken first, before it opens anything else or
// starts another process: a shell would have to fork to read them, and a fork can change the
// very mask being read (dash blocks every signal around its own forks).
//
// On Windows there are no descriptors, signal masks or parent ids of this kind to record: those
// files stay empty there, and the rest is recorded the same way.

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "good_hook.hpp"

#ifndef _WIN32
extern char** environ;
#endif

namespace {

namespace fs = std::filesystem;

// "<fd> <link target>" for every descriptor open now, except the one used to list them.
std::string open_descriptors() {
#ifdef _WIN32
    return "";
#else
    std::string listing;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return "cannot list descriptors\n";
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == std::to_string(own)) continue;
        std::error_code error;
        const fs::path target = fs::read_symlink("/proc/self/fd/" + name, error);
        listing += name + ' ' + (error ? "?" : target.string()) + '\n';
    }
    closedir(dir);
    return listing;
#endif
}

// The SigBlk and SigIgn lines of /proc/self/status, as the kernel sees this process.
std::string signal_state() {
    std::ifstream status("/proc/self/status");
    std::string line;
    std::string lines;
    while (std::getline(status, line)) {
        if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) lines += line + '\n';
    }
    return lines;
}

void write(const fs::path& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary);
    file << content;
}

// Like `find . | sort` run inside `root`.
std::string tree(const fs::path& root) {
    std::vector<std::string> entries = {"."};
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        entries.push_back("./" + it->path().lexically_relative(root).generic_string());
    }
    std::ranges::sort(entries);
    std::string listing;
    for (const std::string& entry : entries) listing += entry + '\n';
    return listing;
}

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
}

// A new directory under $RECORD for this run's records; empty when none can be made.
fs::path make_record_dir() {
#ifdef _WIN32
    // No mkdtemp there; the process id and a count make a name no other run holds.
    for (int n = 0; n < 1000; ++n) {
        const fs::path dir = fs::path(variable("RECORD")) /
                             ("run." + std::to_string(_getpid()) + '.' + std::to_string(n));
        std::error_code error;
        if (fs::create_directory(dir, error)) return dir;
        if (error) break;
    }
    return {};
#else
    std::string dir_template = variable("RECORD") + "/run.XXXXXX";
    if (mkdtemp(dir_template.data()) == nullptr) return {};
    return dir_template;
#endif
}

// The program's pid: the tool's parent.
std::string program_id() {
#ifdef _WIN32
    return "";
#else
    return std::to_string(getppid()) + '\n';
#endif
}

}  // namespace

int main(int argc, char** argv) {
    const std::string fds = open_descriptors();
    const std::string signals = signal_state();
#ifdef _WIN32
    // The payload and the answer as bytes, without line-ending translation.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif

    const fs::path dir = make_record_dir();
    if (dir.empty()) {
        std::cerr << "recording_tool: cannot create a record under $RECORD: "
                  << std::strerror(errno) << '\n';
        return 2;
    }
    write(dir / "fds", fds);
    write(dir / "signals", signals);

    std::string args = std::to_string(argc - 1) + '\n';
    for (int i = 1; i < argc; ++i) args += std::string(argv[i]) + '\n';
    write(dir / "args", args);

    const std::string payload{std::istreambuf_iterator<char>(std::cin),
                              std::istreambuf_iterator<char>()};
    write(dir / "payload", payload);

#ifdef _WIN32
    char** const entries = _environ;
#else
    char** const entries = environ;
#endif
    std::string env;
    for (char** entry = entries; *entry != nullptr; ++entry) env += std::string(*entry) + '\n';
    write(dir / "env", env);

    std::error_code error;
    write(dir / "cwd", fs::current_path(error).string() + '\n');
    write(dir / "program", program_id());
    const fs::path home = variable("ZQT_HOME");
    write(dir / "tree", tree(home));
    fs::copy_file(home / "tavikery" / "phase33-test-clear" / "info.json", dir / "info.json", error);

    answer_like_a_good_hook(payload);
    return 0;
}
