// A fake `tavik` for the environment lock test. It tells the test process which home its case
// gave it, through the Unix socket named in $LOCK_PROBE_SOCKET, and waits for the reply: while
// it waits, its case's body is certainly running, so the test can look at its own environment
// at that moment. Then it answers like a well-behaved hook.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "good_hook.hpp"

namespace {

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

int main() {
    const std::string payload{std::istreambuf_iterator<char>(std::cin),
                              std::istreambuf_iterator<char>()};
    const char* socket_path = std::getenv("LOCK_PROBE_SOCKET");
    const char* home = std::getenv("ZQT_HOME");
    if (socket_path == nullptr || home == nullptr) {
        std::cerr << "lock_probe_tool: LOCK_PROBE_SOCKET and ZQT_HOME must be set\n";
        return 2;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path, sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    char reply = 0;
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        !send_all(fd, std::string(home) + '\n') || read(fd, &reply, 1) != 1) {
        std::cerr << "lock_probe_tool: no answer on " << socket_path << ": " << std::strerror(errno)
                  << '\n';
        return 2;
    }
    answer_like_a_good_hook(payload);
    return 0;
}
