// The program: start-up, frame loop and shutdown. Called by the platform's entry point.
#pragma once

// Returns 0 after a normal shutdown, -1 when the window system or the window fails.
int runKorvel();
