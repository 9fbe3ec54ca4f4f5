// SHA-256 (FIPS 180-4), used to check the digest that ESP firmware images may carry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental hasher: update() any number of times, then finish() once.
class Sha256 {
public:
    Sha256();
    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    Sha256Digest finish();

private:
    void compressBlock(const std::uint8_t* block);

    std::array<std::uint32_t, 8> state;
    std::array<std::uint8_t, 64> buffer{};
    std::size_t buffered = 0;      // bytes waiting in buffer
    std::uint64_t totalBytes = 0;  // message length so far
};

// Digest of `bytes` in one call.
Sha256Digest sha256(std::string_view bytes);
