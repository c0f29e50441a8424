// Reads its input to the end and exits: the cheapest tool a run can start.
#include <unistd.h>

int main() {
    char buffer[4096];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
