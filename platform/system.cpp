/*
 * Asks the system for the program's own path and throws away unread terminal input.
 */
#include "platform/system.h"

#include <termios.h>
#include <unistd.h>

std::size_t pf_executable_path(char* buffer, std::size_t capacity) {
    if (capacity == 0) return 0;
    // readlink adds no terminator, so one byte is kept back.
    const ssize_t length = readlink("/proc/self/exe", buffer, capacity - 1);
    const std::size_t kept = length > 0 ? static_cast<std::size_t>(length) : 0;
    buffer[kept] = '\0';
    return kept;
}

void pf_discard_console_input() {
    if (isatty(STDIN_FILENO)) tcflush(STDIN_FILENO, TCIFLUSH);
}
