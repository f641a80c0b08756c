// Rotary position embedding bodies (normal, NeoX and GLM pairings) with YaRN frequency mixing and
// xPos damping, forward and backward (the backward pass rotates by the negative angle). The
// angle maths is core/rope.h, the same expressions a device kernel computes.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/kernels/orders.h"
#include "core/kernels/view.h"
#include "core/rope.h"

namespace lectern::kernels {

// The parameters of a rotation, as the generation's op stores them.
struct rope_params {
    int n_dims, mode, n_ctx, n_orig_ctx;
    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, xpos_base;
    bool xpos_down;
};

// The parameters as the constructors store them in a node's words (any generation's record with
// op_params): 1 n_dims, 2 mode, 3 n_ctx, 4 n_orig_ctx, 5-11 the floats, the first byte of 12 the
// xPos direction.
template <typename T>
rope_params rope_params_of(const T * node) {
    auto f32 = [node](int i) {
        float v;
        std::memcpy(&v, &node->op_params[i], sizeof v);
        return v;
    };
    rope_params p;
    p.n_dims = node->op_params[1];
    p.mode = node->op_params[2];
    p.n_ctx = node->op_params[3];
    p.n_orig_ctx = node->op_params[4];
    p.freq_base = f32(5);
    p.freq_scale = f32(6);
    p.ext_factor = f32(7);
    p.attn_factor = f32(8);
    p.beta_fast = f32(9);
    p.beta_slow = f32(10);
    p.xpos_base = f32(11);
    uint8_t b;
    std::memcpy(&b, &node->op_params[12], 1);
    p.xpos_down = b != 0;
    return p;
}

namespace rope_detail {

// What a table of angles depends on, compared bit for bit (nine 32-bit fields, no padding).
struct angle_key {
    int32_t pos;
    int32_t ne0;
    float freq_scale, ext_factor, attn_factor, theta_scale, corr0, corr1, sin_sign;
    bool operator==(const angle_key & o) const { return std::memcmp(this, &o, sizeof *this) == 0; }
};

static_assert(sizeof(angle_key) == 9 * 4, "angle_key has no padding");

struct angle_table {
    angle_key key;
    bool valid = false;
    std::vector<float> values;
};

// One per thread, whichever generation calls: the key holds everything the angles depend on.
inline angle_table & thread_angle_table() {
    static thread_local angle_table t;
    return t;
}

// Element access of f32 rows and of half rows (widened and narrowed as the generation does).
template <typename P, typename T>
inline float load_elem(const T * p) {
    if constexpr (sizeof(T) == 4) {
        return *p;
    } else {
        return P::h2f(*p);
    }
}

template <typename P, typename T>
inline void store_elem(T * p, float v) {
    if constexpr (sizeof(T) == 4) {
        *p = v;
    } else {
        *p = P::f2h(v);
    }
}

template <typename P, typename T>
void rope(const task & t, const view & src0, const view & src1, const view & dst, const rope_params & rp,
          bool forward) {
    if (!t.is_compute()) return;
    const int64_t ne0 = dst.ne[0], ne1 = dst.ne[1], ne2 = dst.ne[2], ne3 = dst.ne[3];
    constexpr bool is_f32 = sizeof(T) == 4;
    if (is_f32) {
        LECTERN_KCHECK(P, src0.nb[0] == sizeof(float), "nb00 == sizeof(float)");
    } else {
        LECTERN_KCHECK(P, dst.nb[0] == sizeof(uint16_t), "nb0 == sizeof(ggml_fp16_t)");
    }
    const int n_dims = rp.n_dims;
    LECTERN_KASSERT(P, n_dims <= ne0);
    LECTERN_KASSERT(P, n_dims % 2 == 0);
    // One position per plane of dimension 2.
    LECTERN_KCHECK(P, src1.type == P::I32 && src1.ne[0] >= ne2, "src1->type == GGML_TYPE_I32 && src1->ne[0] >= ne2");

    const bool is_glm = (rp.mode & 4) != 0;
    const bool is_neox = !is_glm && (rp.mode & 2) != 0;
    const bool is_normal = !is_glm && !is_neox;
    if (!is_glm) {
        LECTERN_KASSERT(P, ne0 % 2 == 0);
    } else {
        // The fourth quarter of a GLM row starts 3 n_dims / 2 in; it must stay inside the row.
        LECTERN_KASSERT(P, ne0 / 4 + (n_dims / 2) * 3 <= ne0);
    }

    const float theta_scale = core::rope_theta_scale(rp.freq_base, n_dims);
    const float sin_sign = forward ? 1.0f : -1.0f;
    float corr[2];
    core::rope_yarn_corr_dims(n_dims, rp.n_orig_ctx, rp.freq_base, rp.beta_fast, rp.beta_slow, corr);

    const int nr = (int)(ne1 * ne2 * ne3);
    const range rr = split(nr, t.ith, t.nth);
    const int ir0 = (int)rr.i0, ir1 = (int)rr.i1;
    if (ir0 >= ir1) return;

    // The angles of a position, per pair: cos at even, sin at odd entries. Every layer of a model
    // rotates its queries and keys by the same positions with the same parameters, so a thread
    // keeps its last table and fills it again only when any of them changes.
    // A generation without the table computes every row's angles anew, in the pair loop.
    constexpr bool cached = rope_angle_cache<P>();
    float * cache = nullptr;
    angle_table & table = thread_angle_table();
    const angle_key base_key{0, static_cast<int32_t>(ne0), rp.freq_scale, rp.ext_factor, rp.attn_factor, theta_scale,
                             corr[0], corr[1], sin_sign};
    if (cached && is_normal) {
        table.values.resize(static_cast<size_t>(ne0));
        cache = table.values.data();
    }
    const int32_t * pos = static_cast<const int32_t *>(src1.data);

    int ir = 0;
    for (int64_t i3 = 0; i3 < ne3; ++i3) {
        for (int64_t i2 = 0; i2 < ne2; ++i2) {
            const int32_t p = pos[i2];
            if (cached && is_normal) {
                angle_key key = base_key;
                key.pos = p;
                if (!table.valid || !(table.key == key)) {
                    float theta = (float)p;
                    for (int64_t i0 = 0; i0 < ne0; i0 += 2) {
                        core::rope_yarn(theta, rp.freq_scale, corr, (int)i0, rp.ext_factor, rp.attn_factor,
                                        &cache[i0], &cache[i0 + 1]);
                        cache[i0 + 1] *= sin_sign;
                        theta *= theta_scale;
                    }
                    table.key = key;
                    table.valid = true;
                }
            }
            for (int64_t i1 = 0; i1 < ne1; ++i1) {
                if (ir++ < ir0) continue;
                if (ir > ir1) break;
                const T * src = src0.row<const T>(i1, i2, i3);
                T * out = dst.row<T>(i1, i2, i3);
                const bool xpos = is_normal && is_f32 && rp.xpos_base != 0.0f;
                // Normal layout: the pair (i0, i0 + 1) by the angle of cosine c and sine s.
                auto rotate_pair = [&](int64_t i0, float c, float s) {
                    const float x0 = load_elem<P>(src + i0), x1 = load_elem<P>(src + i0 + 1);
                    if (xpos) {
                        const float zeta = core::rope_xpos_zeta(i0, ne0, p, rp.xpos_base, rp.xpos_down);
                        store_elem<P>(out + i0, x0 * c * zeta - x1 * s * zeta);
                        store_elem<P>(out + i0 + 1, x0 * s * zeta + x1 * c * zeta);
                    } else {
                        store_elem<P>(out + i0, x0 * c - x1 * s);
                        store_elem<P>(out + i0 + 1, x0 * s + x1 * c);
                    }
                };
                if (is_normal && !cached) {
                    float theta = (float)p;
                    for (int64_t i0 = 0; i0 < ne0; i0 += 2) {
                        float c, s;
                        core::rope_yarn(theta, rp.freq_scale, corr, (int)i0, rp.ext_factor, rp.attn_factor, &c, &s);
                        theta *= theta_scale;
                        rotate_pair(i0, c, s * sin_sign);
                    }
                } else if (is_normal) {
                    int64_t i0 = 0;
                    if constexpr (is_f32) {
                        if (!xpos) {
                            // Four pairs at a time, with the scalar loop's products and sums.
                            for (; i0 + 8 <= ne0; i0 += 8) {
                                const __m256 x = _mm256_loadu_ps(reinterpret_cast<const float *>(src) + i0);
                                const __m256 cs = _mm256_loadu_ps(cache + i0);
                                const __m256 a = _mm256_mul_ps(x, _mm256_moveldup_ps(cs));
                                const __m256 b = _mm256_mul_ps(_mm256_permute_ps(x, 0xB1), _mm256_movehdup_ps(cs));
                                _mm256_storeu_ps(reinterpret_cast<float *>(out) + i0, _mm256_addsub_ps(a, b));
                            }
                        }
                    }
                    for (; i0 < ne0; i0 += 2) rotate_pair(i0, cache[i0], cache[i0 + 1]);
                } else if (is_neox) {
                    // The angle and dimension index follow normal mode, so linear scaling and YaRN
                    // treat every pair by its own frequency.
                    float theta = (float)p;
                    const int64_t half = n_dims / 2;
                    for (int64_t ic = 0; ic < ne0; ic += 2) {
                        if (ic < n_dims) {
                            float c, s;
                            core::rope_yarn(theta, rp.freq_scale, corr, (int)ic, rp.ext_factor, rp.attn_factor, &c,
                                            &s);
                            s *= sin_sign;
                            theta *= theta_scale;
                            const int64_t i = ic / 2;
                            const float x0 = load_elem<P>(src + i), x1 = load_elem<P>(src + i + half);
                            store_elem<P>(out + i, x0 * c - x1 * s);
                            store_elem<P>(out + i + half, x0 * s + x1 * c);
                        } else {
                            out[ic] = src[ic];
                            out[ic + 1] = src[ic + 1];
                        }
                    }
                } else {
                    float theta = (float)std::min(p, rp.n_ctx - 2);
                    float block_theta = (float)std::max(p - (rp.n_ctx - 2), 0);
                    const int64_t half = n_dims / 2;
                    for (int64_t i0 = 0; i0 < ne0 / 4; ++i0) {
                        const float c1 = cosf(theta), s1 = sinf(theta) * sin_sign;
                        const float c2 = cosf(block_theta), s2 = sinf(block_theta) * sin_sign;
                        theta *= theta_scale;
                        block_theta *= theta_scale;
                        const float x0 = load_elem<P>(src + i0), x1 = load_elem<P>(src + i0 + half);
                        const float x2 = load_elem<P>(src + i0 + n_dims), x3 = load_elem<P>(src + i0 + half * 3);
                        store_elem<P>(out + i0, x0 * c1 - x1 * s1);
                        store_elem<P>(out + i0 + half, x0 * s1 + x1 * c1);
                        store_elem<P>(out + i0 + n_dims, x2 * c2 - x3 * s2);
                        store_elem<P>(out + i0 + half * 3, x2 * s2 + x3 * c2);
                    }
                }
            }
        }
    }
}

}  // namespace rope_detail

// ROPE (forward) and ROPE_BACK (forward false) of src0 by the positions in src1, rows f32 or half.
template <typename P>
void rope(const task & t, const view & src0, const view & src1, const view & dst, const rope_params & rp,
          bool forward) {
    if (src0.type == P::F32) {
        rope_detail::rope<P, float>(t, src0, src1, dst, rp, forward);
    } else if (src0.type == P::F16) {
        rope_detail::rope<P, uint16_t>(t, src0, src1, dst, rp, forward);
    } else {
        LECTERN_KCHECK(P, false, "false");
    }
}

}  // namespace lectern::kernels
