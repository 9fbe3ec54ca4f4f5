/*
 * Rings the terminal bell on standard error, only when that is a terminal.
 */
#include "platform/system_alert.hpp"

#include <unistd.h>

void soundSystemAlert() {
    if (::isatty(STDERR_FILENO) == 1) {
        const char bell = '\a';
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, &bell, 1);
    }
}
