// Writes argv[1] MiB to standard output and argv[2] MiB to standard error, alternating in
// 1 MiB blocks, then, with argv[3] present, that line to standard output.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    long out_blocks = std::strtol(argv[1], nullptr, 10);
    long err_blocks = std::strtol(argv[2], nullptr, 10);
    // Lines of filler text, so the output is valid UTF-8 of realistic shape.
    std::vector<char> block(std::size_t{1} << 20, 'x');
    for (std::size_t i = 79; i < block.size(); i += 80) block[i] = '\n';
    while (out_blocks > 0 || err_blocks > 0) {
        if (out_blocks-- > 0 && !write_all(STDOUT_FILENO, block.data(), block.size())) return 1;
        if (err_blocks-- > 0 && !write_all(STDERR_FILENO, block.data(), block.size())) return 1;
    }
    if (argc > 3) {
        if (!write_all(STDOUT_FILENO, argv[3], std::strlen(argv[3]))) return 1;
        if (!write_all(STDOUT_FILENO, "\n", 1)) return 1;
    }
    return 0;
}
