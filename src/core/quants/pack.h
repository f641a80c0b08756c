// Small helpers the K-type quantizers share: integer clamping, the two-bit code plane and the
// q3_K sub-block scale read-back.
#pragma once

#include <algorithm>
#include <cstdint>

namespace lectern::core {

inline int clampi(int v, int lo, int hi) { return std::min(hi, std::max(lo, v)); }

// Two-bit plane: byte 32*h + l of a half holds values l, l+32, l+64, l+96 from the low bit pair up.
inline void pack_two_bit_plane(const uint8_t * L, uint8_t * plane) {
    for (int h = 0; h < 2; ++h) {
        for (int l = 0; l < 32; ++l) {
            const uint8_t * v = L + 128 * h + l;
            plane[32 * h + l] = static_cast<uint8_t>(v[0] | (v[32] << 2) | (v[64] << 4) | (v[96] << 6));
        }
    }
}

// Sub-block scale j (0 ... 15) of q3_K, stored as u_j = s_j + 32.
inline int q3_K_scale(const uint8_t * sc, int j) {
    const int low = j < 8 ? (sc[j] & 0xF) : (sc[j - 8] >> 4);
    const int high = (sc[8 + j % 4] >> (2 * (j / 4))) & 3;
    return low | (high << 4);
}

}  // namespace lectern::core
