// Linux entry point.
#include "app/app_main.hpp"

int main() {
    endProcess(runKorvel());
}
