// Convolution windows unfolded into rows, transposed convolutions, pooling, nearest-neighbour
// enlargement and zero padding.
#include <cfloat>
#include <cstring>

#include "ggml/cpu/kernel_common.h"
#include "ggml/cpu/ops.h"

using namespace lectern::cpu;

namespace {

// Work buffer slice of n elements of type T from the start, checked against the buffer.
template <typename T>
T * work(const ggml_compute_params * params, size_t n) {
    GGML_ASSERT(params->wdata != NULL && params->wsize >= n * sizeof(T));
    return static_cast<T *>(params->wdata);
}

}  // namespace

void ggml_cpu_im2col(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    GGML_REQUIRE(src0->type == GGML_TYPE_F16);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F16);
    GGML_CHECK(src0->nb[0] == sizeof(ggml_fp16_t), "nb00 == sizeof(ggml_fp16_t)");
    GGML_CHECK(src1->nb[0] == sizeof(float), "nb10 == sizeof(float)");
    if (!is_compute(params)) return;

    const int32_t s0 = param_i32(dst, 0), s1 = param_i32(dst, 1);
    const int32_t p0 = param_i32(dst, 2), p1 = param_i32(dst, 3);
    const int32_t d0 = param_i32(dst, 4), d1 = param_i32(dst, 5);
    const bool is_2D = param_i32(dst, 6) == 1;

    const int64_t N = is_2D ? src1->ne[3] : src1->ne[2];
    const int64_t IC = is_2D ? src1->ne[2] : src1->ne[1];
    const int64_t IH = is_2D ? src1->ne[1] : 1;
    const int64_t IW = src1->ne[0];
    const int64_t KH = is_2D ? src0->ne[1] : 1;
    const int64_t KW = src0->ne[0];
    const int64_t OH = is_2D ? dst->ne[2] : 1;
    const int64_t OW = dst->ne[1];
    const size_t nbN = is_2D ? src1->nb[3] : src1->nb[2];
    const size_t nbC = is_2D ? src1->nb[2] : src1->nb[1];
    // The windows are written as one packed array of IC x KH x KW values per output position.
    GGML_ASSERT(ggml_is_contiguous(dst) && dst->ne[0] == IC * KH * KW && ggml_nelements(dst) == N * OH * OW * IC * KH * KW);

    ggml_fp16_t * out = static_cast<ggml_fp16_t *>(dst->data);
    for (int64_t in = 0; in < N; ++in) {
        for (int64_t ioh = 0; ioh < OH; ++ioh) {
            for (int64_t iow = 0; iow < OW; ++iow) {
                ggml_fp16_t * row = out + (in * OH * OW + ioh * OW + iow) * (IC * KH * KW);
                for (int64_t iic = params->ith; iic < IC; iic += params->nth) {
                    const char * img = static_cast<const char *>(src1->data) + in * nbN + iic * nbC;
                    for (int64_t ikh = 0; ikh < KH; ++ikh) {
                        for (int64_t ikw = 0; ikw < KW; ++ikw) {
                            const int64_t iiw = iow * s0 + ikw * d0 - p0;
                            const int64_t iih = ioh * s1 + ikh * d1 - p1;
                            ggml_fp16_t & o = row[iic * KH * KW + ikh * KW + ikw];
                            if (iih < 0 || iih >= IH || iiw < 0 || iiw >= IW) {
                                o = 0;
                            } else {
                                o = f2h(reinterpret_cast<const float *>(img)[iih * IW + iiw]);
                            }
                        }
                    }
                }
            }
        }
    }
}

void ggml_cpu_conv_transpose_1d(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const bool f16 = src0->type == GGML_TYPE_F16;
    GGML_REQUIRE(f16 || src0->type == GGML_TYPE_F32);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    if (f16) {
        GGML_CHECK(src0->nb[0] == sizeof(ggml_fp16_t), "nb00 == sizeof(ggml_fp16_t)");
    } else {
        GGML_CHECK(src0->nb[0] == sizeof(float), "nb00 == sizeof(float)");
    }
    GGML_CHECK(src1->nb[0] == sizeof(float), "nb10 == sizeof(float)");

    const int64_t K = src0->ne[0], Cout = src0->ne[1], Cin = src0->ne[2];
    const int64_t L = src1->ne[0];
    const int32_t s0 = param_i32(dst, 0);
    const int64_t nk = K * Cout * Cin;
    const size_t es = f16 ? sizeof(ggml_fp16_t) : sizeof(float);
    // Kernel and input re-laid with the input channels innermost.
    GGML_ASSERT(src1->ne[1] == Cin && dst->ne[1] >= Cout);
    GGML_ASSERT(params->wsize >= (size_t)(nk + L * Cin) * es);

    if (params->type == GGML_TASK_INIT) {
        if (params->ith != 0) return;
        std::memset(params->wdata, 0, params->wsize);
        if (f16) {
            ggml_fp16_t * wk = static_cast<ggml_fp16_t *>(params->wdata);
            ggml_fp16_t * wi = wk + nk;
            for (int64_t c = 0; c < Cin; ++c)
                for (int64_t o = 0; o < Cout; ++o) {
                    const ggml_fp16_t * s = at<const ggml_fp16_t>(src0, c * src0->nb[2] + o * src0->nb[1]);
                    for (int64_t k = 0; k < K; ++k) wk[o * K * Cin + k * Cin + c] = s[k];
                }
            for (int64_t c = 0; c < Cin; ++c) {
                const float * s = at<const float>(src1, c * src1->nb[1]);
                for (int64_t l = 0; l < L; ++l) wi[l * Cin + c] = f2h(s[l]);
            }
        } else {
            float * wk = static_cast<float *>(params->wdata);
            float * wi = wk + nk;
            for (int64_t c = 0; c < Cin; ++c)
                for (int64_t o = 0; o < Cout; ++o) {
                    const float * s = at<const float>(src0, c * src0->nb[2] + o * src0->nb[1]);
                    for (int64_t k = 0; k < K; ++k) wk[o * K * Cin + k * Cin + c] = s[k];
                }
            for (int64_t c = 0; c < Cin; ++c) {
                const float * s = at<const float>(src1, c * src1->nb[1]);
                for (int64_t l = 0; l < L; ++l) wi[l * Cin + c] = s[l];
            }
        }
        std::memset(dst->data, 0, ggml_nbytes(dst));
        return;
    }
    if (!is_compute(params)) return;
    // Every output position l * s0 + k must lie in the row.
    GGML_ASSERT(L == 0 || K == 0 || (L - 1) * s0 + K <= dst->ne[0]);

    const block_range br = block_split(Cout, params->ith, params->nth);
    const char * wk = static_cast<const char *>(params->wdata);
    const char * wi = wk + nk * es;
    for (int o = br.ir0; o < br.ir1; ++o) {
        float * row = at<float>(dst, o * dst->nb[1]);
        for (int64_t l = 0; l < L; ++l) {
            const char * x = wi + l * Cin * es;
            for (int64_t k = 0; k < K; ++k) {
                float v = 0.0f;
                const char * w = wk + (o * K * Cin + k * Cin) * es;
                if (f16) {
                    ggml_vec_dot_f16((int)Cin, &v, x, w);
                } else {
                    ggml_vec_dot_f32((int)Cin, &v, x, w);
                }
                row[l * s0 + k] += v;
            }
        }
    }
}

void ggml_cpu_conv_transpose_2d(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    GGML_ASSERT(src0->type == GGML_TYPE_F16);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_CHECK(src0->nb[0] == sizeof(ggml_fp16_t), "nb00 == sizeof(ggml_fp16_t)");
    GGML_CHECK(src1->nb[0] == sizeof(float), "nb10 == sizeof(float)");

    const int64_t KW = src0->ne[0], KH = src0->ne[1], Cout = src0->ne[2], Cin = src0->ne[3];
    const int64_t W = src1->ne[0], H = src1->ne[1];
    const int32_t stride = param_i32(dst, 0);
    const int64_t nk = KW * KH * Cout * Cin;
    GGML_ASSERT(src1->ne[2] == Cin && dst->ne[2] >= Cout);
    GGML_ASSERT(params->wsize >= (size_t)(nk + W * H * Cin) * sizeof(ggml_fp16_t));

    if (params->type == GGML_TASK_INIT) {
        if (params->ith != 0) return;
        std::memset(params->wdata, 0, params->wsize);
        ggml_fp16_t * wk = static_cast<ggml_fp16_t *>(params->wdata);
        ggml_fp16_t * wi = wk + nk;
        for (int64_t c = 0; c < Cin; ++c)
            for (int64_t o = 0; o < Cout; ++o) {
                const ggml_fp16_t * s = at<const ggml_fp16_t>(src0, c * src0->nb[3] + o * src0->nb[2]);
                for (int64_t ky = 0; ky < KH; ++ky)
                    for (int64_t kx = 0; kx < KW; ++kx)
                        wk[o * KH * KW * Cin + ky * KW * Cin + kx * Cin + c] = s[ky * KW + kx];
            }
        for (int64_t c = 0; c < Cin; ++c)
            for (int64_t y = 0; y < H; ++y) {
                const float * s = at<const float>(src1, c * src1->nb[2] + y * src1->nb[1]);
                for (int64_t x = 0; x < W; ++x) wi[y * W * Cin + x * Cin + c] = f2h(s[x]);
            }
        std::memset(dst->data, 0, ggml_nbytes(dst));
        return;
    }
    if (!is_compute(params)) return;
    const int64_t OW = dst->ne[0];
    // Every output position lies in the plane.
    GGML_ASSERT(W == 0 || H == 0 || ((W - 1) * stride + KW <= OW && (H - 1) * stride + KH <= dst->ne[1]));

    const block_range br = block_split(Cout, params->ith, params->nth);
    const ggml_fp16_t * wk = static_cast<const ggml_fp16_t *>(params->wdata);
    const ggml_fp16_t * wi = wk + nk;
    for (int o = br.ir0; o < br.ir1; ++o) {
        float * plane = at<float>(dst, o * dst->nb[2]);
        for (int64_t y = 0; y < H; ++y)
            for (int64_t x = 0; x < W; ++x) {
                const ggml_fp16_t * in = wi + y * W * Cin + x * Cin;
                for (int64_t ky = 0; ky < KH; ++ky)
                    for (int64_t kx = 0; kx < KW; ++kx) {
                        float v = 0.0f;
                        ggml_vec_dot_f16((int)Cin, &v, in, wk + o * KH * KW * Cin + ky * KW * Cin + kx * Cin);
                        plane[(y * stride + ky) * OW + x * stride + kx] += v;
                    }
            }
    }
}

void ggml_cpu_pool_1d(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const int32_t kind = param_i32(dst, 0);
    const int32_t k0 = param_i32(dst, 1), s0 = param_i32(dst, 2), p0 = param_i32(dst, 3);
    GGML_ASSERT(p0 == 0);
    GGML_ASSERT(k0 == s0);
    if (!is_compute(params)) return;
    // Source values are read as f32.
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    GGML_REQUIRE(kind == GGML_OP_POOL_MAX || kind == GGML_OP_POOL_AVG);
    const int64_t rs = dst->ne[0];
    GGML_ASSERT(rs * k0 <= src0->ne[0]);
    const char * s = static_cast<const char *>(src0->data);
    const char * end = s + ggml_nbytes(src0);
    float * d = static_cast<float *>(dst->data);
    for (; s < end; s += src0->nb[1]) {
        const float * row = reinterpret_cast<const float *>(s);
        for (int64_t i = 0; i < rs; ++i) {
            float v = kind == GGML_OP_POOL_MAX ? -FLT_MAX : 0.0f;
            for (int64_t j = i * k0; j < i * k0 + k0; ++j) {
                if (kind == GGML_OP_POOL_MAX) {
                    if (row[j] > v) v = row[j];
                } else {
                    v += row[j];
                }
            }
            if (kind == GGML_OP_POOL_AVG) v /= (float)k0;
            d[i] = v;
        }
        d += rs;
    }
}

void ggml_cpu_pool_2d(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    if (!is_compute(params)) return;
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    const int32_t kind = param_i32(dst, 0);
    GGML_REQUIRE(kind == GGML_OP_POOL_MAX || kind == GGML_OP_POOL_AVG);
    const int32_t k0 = param_i32(dst, 1), k1 = param_i32(dst, 2);
    const int32_t s0 = param_i32(dst, 3), s1 = param_i32(dst, 4);
    const int32_t p0 = param_i32(dst, 5), p1 = param_i32(dst, 6);
    const int64_t px = dst->ne[0], py = dst->ne[1];
    const int64_t iw = src0->ne[0], ih = src0->ne[1];
    const char * s = static_cast<const char *>(src0->data);
    const char * end = s + ggml_nbytes(src0);
    float * d = static_cast<float *>(dst->data);
    for (; s < end; s += src0->nb[2]) {
        for (int64_t oy = 0; oy < py; ++oy) {
            for (int64_t ox = 0; ox < px; ++ox) {
                float v = kind == GGML_OP_POOL_MAX ? -FLT_MAX : 0.0f;
                const int64_t ix = ox * s0 - p0, iy = oy * s1 - p1;
                for (int64_t ky = 0; ky < k1; ++ky) {
                    if (iy + ky < 0 || iy + ky >= ih) continue;
                    const float * row = reinterpret_cast<const float *>(s + (iy + ky) * src0->nb[1]);
                    for (int64_t kx = 0; kx < k0; ++kx) {
                        if (ix + kx < 0 || ix + kx >= iw) continue;
                        const float x = row[ix + kx];
                        if (kind == GGML_OP_POOL_MAX) {
                            if (x > v) v = x;
                        } else {
                            v += x;
                        }
                    }
                }
                if (kind == GGML_OP_POOL_AVG) v /= (float)(k0 * k1);
                d[oy * px + ox] = v;
            }
        }
        d += px * py;
    }
}

void ggml_cpu_upscale(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    if (!is_compute(params)) return;
    GGML_CHECK(src0->nb[0] == sizeof(float), "src0->nb[0] == sizeof(float)");
    const int32_t sf = param_i32(dst, 0);
    GGML_ASSERT(sf >= 1);
    for (int64_t i3 = 0; i3 < dst->ne[3]; ++i3)
        for (int64_t i2 = params->ith; i2 < dst->ne[2]; i2 += params->nth)
            for (int64_t i1 = 0; i1 < dst->ne[1]; ++i1) {
                const float * s = at<const float>(src0, (i1 / sf) * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
                float * d = at<float>(dst, i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
                for (int64_t i0 = 0; i0 < dst->ne[0]; ++i0) d[i0 * dst->nb[0] / sizeof(float)] = s[i0 / sf];
            }
}

void ggml_cpu_pad(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    if (!is_compute(params)) return;
    GGML_CHECK(src0->nb[0] == sizeof(float), "src0->nb[0] == sizeof(float)");
    GGML_CHECK(dst->nb[0] == sizeof(float), "dst->nb[0] == sizeof(float)");
    // dst is filled as one packed array.
    GGML_ASSERT(ggml_is_contiguous(dst));
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    float * d = static_cast<float *>(dst->data);
    for (int64_t i2 = 0; i2 < ne2; ++i2)
        for (int64_t i1 = params->ith; i1 < ne1; i1 += params->nth)
            for (int64_t i0 = 0; i0 < ne0; ++i0)
                for (int64_t i3 = 0; i3 < ne3; ++i3) {
                    const bool inside = i0 < src0->ne[0] && i1 < src0->ne[1] && i2 < src0->ne[2] && i3 < src0->ne[3];
                    d[((i3 * ne2 + i2) * ne1 + i1) * ne0 + i0] =
                        inside ? *at<const float>(src0, i0 * src0->nb[0] + i1 * src0->nb[1] + i2 * src0->nb[2] +
                                                            i3 * src0->nb[3])
                               : 0.0f;
                }
}
