// What happens when a flash job ends: the result becomes a record of the burn history.
#pragma once

#include <string>

// The flasher's completion callback (a completion thread, never the UI thread). Empty values
// are completed from the last flash started, an empty message from the outcome; then one record
// is added (and "config.json" rewritten) and the outcome reported on the status line.
// Exceptions from writing the record reach the caller.
void onFlashComplete(const std::string& port, const std::string& mac, const std::string& chipType,
                     bool success, const std::string& message);
