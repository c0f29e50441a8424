// A fake `tavik` that writes down everything it was given into a fresh directory under
// $RECORD, then answers like a well-behaved hook.
//
// Its open descriptors and signal state are taken first, before it opens anything else or
// starts another process: a shell would have to fork to read them, and a fork can change the
// very mask being read (dash blocks every signal around its own forks).

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "good_hook.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// "<fd> <link target>" for every descriptor open now, except the one used to list them.
std::string open_descriptors() {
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
        entries.push_back("./" + it->path().lexically_relative(root).string());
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

}  // namespace

int main(int argc, char** argv) {
    const std::string fds = open_descriptors();
    const std::string signals = signal_state();

    std::string dir_template = variable("RECORD") + "/run.XXXXXX";
    if (mkdtemp(dir_template.data()) == nullptr) {
        std::cerr << "recording_tool: cannot create a record under $RECORD: "
                  << std::strerror(errno) << '\n';
        return 2;
    }
    const fs::path dir = dir_template;
    write(dir / "fds", fds);
    write(dir / "signals", signals);

    std::string args = std::to_string(argc - 1) + '\n';
    for (int i = 1; i < argc; ++i) args += std::string(argv[i]) + '\n';
    write(dir / "args", args);

    const std::string payload{std::istreambuf_iterator<char>(std::cin),
                              std::istreambuf_iterator<char>()};
    write(dir / "payload", payload);

    std::string env;
    for (char** entry = environ; *entry != nullptr; ++entry) env += std::string(*entry) + '\n';
    write(dir / "env", env);

    std::error_code error;
    write(dir / "cwd", fs::current_path(error).string() + '\n');
    write(dir / "ppid", std::to_string(getppid()) + '\n');
    const fs::path home = variable("ZQT_HOME");
    write(dir / "tree", tree(home));
    fs::copy_file(home / "tavikery" / "phase33-test-clear" / "info.json", dir / "info.json", error);

    answer_like_a_good_hook(payload);
    return 0;
}
