// The system's alert sound, for a failure the operator must notice at the bench.
#pragma once

// Returns at once. Windows: the system's error sound; Linux: the terminal bell when standard
// error is a terminal, else nothing.
void soundSystemAlert();
