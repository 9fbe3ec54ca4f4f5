// Fingerprint of a frame's draw data (FNV-1a over the bytes that reach the renderer).
#include "app/frame_fingerprint.hpp"

#include <imgui.h>

namespace {

// The 64-bit FNV-1a offset basis and prime; each byte is XORed in before the multiply, which is
// what makes it the 1a variant.
constexpr std::uint64_t kOffsetBasis = 14695981039346656037ull;
constexpr std::uint64_t kPrime = 1099511628211ull;

// Folds `size` bytes into `hash` one by one; a size of 0 reads nothing, so an empty buffer's data
// pointer is never touched.
void mix(std::uint64_t& hash, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= kPrime;
    }
}

// Hashes the object's raw bytes, so floats compare by bit pattern: 0.0f and -0.0f give different
// fingerprints.
template <typename T>
void mixValue(std::uint64_t& hash, const T& value) {
    mix(hash, &value, sizeof value);
}

}  // namespace

std::uint64_t drawDataFingerprint(const ImDrawData& data) {
    std::uint64_t hash = kOffsetBasis;
    mixValue(hash, data.DisplayPos.x);
    mixValue(hash, data.DisplayPos.y);
    mixValue(hash, data.DisplaySize.x);
    mixValue(hash, data.DisplaySize.y);
    mixValue(hash, data.FramebufferScale.x);
    mixValue(hash, data.FramebufferScale.y);
    // Each count goes in before the bytes it covers, so lists of 3 and 5 vertices hash differently
    // from lists of 5 and 3 even when the joined bytes are equal.
    mixValue(hash, data.CmdListsCount);
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList* list = data.CmdLists[n];
        mixValue(hash, list->VtxBuffer.Size);
        mix(hash, list->VtxBuffer.Data, sizeof(ImDrawVert) * static_cast<std::size_t>(list->VtxBuffer.Size));
        mixValue(hash, list->IdxBuffer.Size);
        mix(hash, list->IdxBuffer.Data, sizeof(ImDrawIdx) * static_cast<std::size_t>(list->IdxBuffer.Size));
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            mixValue(hash, cmd.ClipRect.x);
            mixValue(hash, cmd.ClipRect.y);
            mixValue(hash, cmd.ClipRect.z);
            mixValue(hash, cmd.ClipRect.w);
            mixValue(hash, cmd.TextureId);
            mixValue(hash, cmd.VtxOffset);
            mixValue(hash, cmd.IdxOffset);
            mixValue(hash, cmd.ElemCount);
            // Only whether a callback is present is mixed, so frames that differ only in which
            // callback they call get the same fingerprint.
            const bool hasCallback = cmd.UserCallback != nullptr;
            mixValue(hash, hasCallback);
        }
    }
    return hash;
}

// With 150 ms since the last render and the 200 ms default, an idle change waits; at exactly 200
// ms it renders, since the test is >=.
bool shouldRenderChange(bool operatorActive, double sinceLastRenderMs, double minIntervalMs) {
    return operatorActive || sinceLastRenderMs >= minIntervalMs;
}
