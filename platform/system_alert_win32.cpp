/*
 * Plays the system's error sound through MessageBeep, which does not wait.
 */
#include "platform/system_alert.hpp"

#include <windows.h>

void soundSystemAlert() {
    MessageBeep(MB_ICONERROR);
}
