// Reads a finished NVS partition image back, checking every rule of the layout on the way:
// page headers and their CRCs, the entry state bitmap, entry CRCs, keys, data CRCs, the 0xFF of
// unused bytes, namespaces and the chunks of multi-page blobs. Written apart from the writer so
// that the fuzz target compares two readings of the format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One value as the board would see it; a multi-page blob is joined from its chunks.
struct DecodedNvsEntry {
    std::uint8_t namespaceIndex = 0;   // 0 for a namespace entry
    std::uint8_t type = 0;             // type code; 0x48 for a joined multi-page blob
    std::string key;
    std::vector<std::uint8_t> data;    // primitive: its value bytes; string: with its 0x00
};

// Decodes `image`; an empty result means it is well formed, else the text names the first fault.
std::string decodeNvsImage(const std::string& image, std::size_t partitionSize, std::uint8_t version,
                           std::vector<DecodedNvsEntry>& entries);
