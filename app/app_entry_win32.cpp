// Windows GUI-subsystem entry point; its arguments are not used.
#include <windows.h>

#include "app/app_main.hpp"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    endProcess(runKorvel());
}
