// Rotary position embedding (normal, NeoX and GLM pairings) with YaRN frequency mixing and xPos
// damping, forward and backward (the backward pass rotates by the negative angle).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <immintrin.h>

#include "ggml/cpu/kernel_common.h"
#include "ggml/cpu/ops.h"
#include "ggml/cpu/rope.h"

using namespace lectern::cpu;

namespace lectern::cpu {

static float yarn_ramp(float low, float high, int i0) {
    const float y = (float)(i0 / 2) - low;
    const float r = y / std::max(0.001f, high - low);
    return 1.0f - std::min(1.0f, std::max(0.0f, r));
}

void rope_yarn(float theta_extrap, float freq_scale, const float corr[2], int i0, float ext_factor, float mscale,
               float * cos_theta, float * sin_theta) {
    const float theta_interp = freq_scale * theta_extrap;
    float theta = theta_interp;
    if (ext_factor != 0.0f) {
        const float mix = yarn_ramp(corr[0], corr[1], i0) * ext_factor;
        theta = theta_interp * (1.0f - mix) + theta_extrap * mix;
        mscale *= 1.0f + 0.1f * logf(1.0f / freq_scale);
    }
    *cos_theta = cosf(theta) * mscale;
    *sin_theta = sinf(theta) * mscale;
}

void rope_yarn_corr_dims(int n_dims, int n_orig_ctx, float freq_base, float beta_fast, float beta_slow, float dims[2]) {
    auto corr = [&](float r) {
        return (float)n_dims * logf((float)n_orig_ctx / ((r + r) * 3.1415927f)) / (2.0f * logf(freq_base));
    };
    dims[0] = std::max(0.0f, floorf(corr(beta_fast)));
    dims[1] = std::min((float)(n_dims - 1), ceilf(corr(beta_slow)));
}

}  // namespace lectern::cpu

namespace {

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

angle_table & thread_angle_table() {
    static thread_local angle_table t;
    return t;
}

struct rope_params {
    int n_dims, mode, n_ctx, n_orig_ctx;
    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, xpos_base;
    bool xpos_down;
};

rope_params read_params(const ggml_tensor * dst) {
    rope_params p;
    p.n_dims = param_i32(dst, 1);
    p.mode = param_i32(dst, 2);
    p.n_ctx = param_i32(dst, 3);
    p.n_orig_ctx = param_i32(dst, 4);
    p.freq_base = param_f32(dst, 5);
    p.freq_scale = param_f32(dst, 6);
    p.ext_factor = param_f32(dst, 7);
    p.attn_factor = param_f32(dst, 8);
    p.beta_fast = param_f32(dst, 9);
    p.beta_slow = param_f32(dst, 10);
    p.xpos_base = param_f32(dst, 11);
    uint8_t b;
    std::memcpy(&b, &dst->op_params[12], 1);
    p.xpos_down = b != 0;
    return p;
}

template <typename T> inline float load(const T * p);
template <> inline float load<float>(const float * p) { return *p; }
template <> inline float load<ggml_fp16_t>(const ggml_fp16_t * p) { return h2f(*p); }
template <typename T> inline void store(T * p, float v);
template <> inline void store<float>(float * p, float v) { *p = v; }
template <> inline void store<ggml_fp16_t>(ggml_fp16_t * p, float v) { *p = f2h(v); }

template <typename T>
void rope(const ggml_compute_params * params, ggml_tensor * dst, bool forward) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    if (!is_compute(params)) return;
    const rope_params rp = read_params(dst);
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    constexpr bool is_f32 = sizeof(T) == 4;
    if (is_f32) {
        GGML_CHECK(src0->nb[0] == sizeof(float), "nb00 == sizeof(float)");
    } else {
        GGML_CHECK(dst->nb[0] == sizeof(ggml_fp16_t), "nb0 == sizeof(ggml_fp16_t)");
    }
    const int n_dims = rp.n_dims;
    GGML_ASSERT(n_dims <= ne0);
    GGML_ASSERT(n_dims % 2 == 0);
    // One position per plane of dimension 2.
    GGML_ASSERT(src1->type == GGML_TYPE_I32 && src1->ne[0] >= ne2);

    const bool is_glm = (rp.mode & 4) != 0;
    const bool is_neox = !is_glm && (rp.mode & 2) != 0;
    const bool is_normal = !is_glm && !is_neox;
    if (!is_glm) {
        GGML_ASSERT(ne0 % 2 == 0);
    } else {
        // The fourth quarter of a GLM row starts 3 n_dims / 2 in; it must stay inside the row.
        GGML_ASSERT(ne0 / 4 + (n_dims / 2) * 3 <= ne0);
    }

    const float theta_scale = powf(rp.freq_base, -2.0f / n_dims);
    const float sin_sign = forward ? 1.0f : -1.0f;
    float corr[2];
    rope_yarn_corr_dims(n_dims, rp.n_orig_ctx, rp.freq_base, rp.beta_fast, rp.beta_slow, corr);

    const int nr = (int)(ne1 * ne2 * ne3);
    const block_range br_ = block_split(nr, params->ith, params->nth);
    const int ir0 = br_.ir0, ir1 = br_.ir1;
    if (ir0 >= ir1) return;

    // The angles of a position, per pair: cos at even, sin at odd entries. Every layer of a model
    // rotates its queries and keys by the same positions with the same parameters, so a thread
    // keeps its last table and fills it again only when any of them changes.
    float * cache = nullptr;
    angle_table & table = thread_angle_table();
    const angle_key base_key{0, static_cast<int32_t>(ne0), rp.freq_scale, rp.ext_factor, rp.attn_factor, theta_scale, corr[0], corr[1], sin_sign};
    if (is_normal) {
        table.values.resize(static_cast<size_t>(ne0));
        cache = table.values.data();
    }
    const int32_t * pos = static_cast<const int32_t *>(src1->data);

    int ir = 0;
    for (int64_t i3 = 0; i3 < ne3; ++i3) {
        for (int64_t i2 = 0; i2 < ne2; ++i2) {
            const int32_t p = pos[i2];
            if (is_normal) {
                angle_key key = base_key;
                key.pos = p;
                if (!table.valid || !(table.key == key)) {
                    float theta = (float)p;
                    for (int64_t i0 = 0; i0 < ne0; i0 += 2) {
                        rope_yarn(theta, rp.freq_scale, corr, (int)i0, rp.ext_factor, rp.attn_factor, &cache[i0],
                                  &cache[i0 + 1]);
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
                const T * src = at<const T>(src0, i3 * src0->nb[3] + i2 * src0->nb[2] + i1 * src0->nb[1]);
                T * out = at<T>(dst, i3 * dst->nb[3] + i2 * dst->nb[2] + i1 * dst->nb[1]);
                if (is_normal) {
                    const bool xpos = is_f32 && rp.xpos_base != 0.0f;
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
                    for (; i0 < ne0; i0 += 2) {
                        const float c = cache[i0], s = cache[i0 + 1];
                        const float x0 = load(src + i0), x1 = load(src + i0 + 1);
                        if (xpos) {
                            float zeta = powf(((float)i0 + 0.4f * (float)ne0) / (1.4f * (float)ne0), (float)p / rp.xpos_base);
                            if (rp.xpos_down) zeta = 1.0f / zeta;
                            store(out + i0, x0 * c * zeta - x1 * s * zeta);
                            store(out + i0 + 1, x0 * s * zeta + x1 * c * zeta);
                        } else {
                            store(out + i0, x0 * c - x1 * s);
                            store(out + i0 + 1, x0 * s + x1 * c);
                        }
                    }
                } else if (is_neox) {
                    // The angle and dimension index follow normal mode, so linear scaling and YaRN
                    // treat every pair by its own frequency.
                    float theta = (float)p;
                    const int64_t half = n_dims / 2;
                    for (int64_t ic = 0; ic < ne0; ic += 2) {
                        if (ic < n_dims) {
                            float c, s;
                            rope_yarn(theta, rp.freq_scale, corr, (int)ic, rp.ext_factor, rp.attn_factor, &c, &s);
                            s *= sin_sign;
                            theta *= theta_scale;
                            const int64_t i = ic / 2;
                            const float x0 = load(src + i), x1 = load(src + i + half);
                            store(out + i, x0 * c - x1 * s);
                            store(out + i + half, x0 * s + x1 * c);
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
                        const float x0 = load(src + i0), x1 = load(src + i0 + half);
                        const float x2 = load(src + i0 + n_dims), x3 = load(src + i0 + half * 3);
                        store(out + i0, x0 * c1 - x1 * s1);
                        store(out + i0 + half, x0 * s1 + x1 * c1);
                        store(out + i0 + n_dims, x2 * c2 - x3 * s2);
                        store(out + i0 + half * 3, x2 * s2 + x3 * c2);
                    }
                }
            }
        }
    }
}

void rope_dispatch(const ggml_compute_params * params, ggml_tensor * dst, bool forward) {
    const ggml_type t = dst->src[0]->type;
    if (t == GGML_TYPE_F32) {
        rope<float>(params, dst, forward);
    } else if (t == GGML_TYPE_F16) {
        rope<ggml_fp16_t>(params, dst, forward);
    } else {
        GGML_REQUIRE(false);
    }
}

}  // namespace

void ggml_cpu_rope(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    rope_dispatch(params, dst, true);
}

void ggml_cpu_rope_back(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    rope_dispatch(params, dst, false);
}
