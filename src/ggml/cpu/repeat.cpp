// Rearrangement kernels: tiling and its gradient, concatenation along dimension 2, square windows
// of image-like tensors, and the decomposed relative-position terms of vision attention.
#include <cstring>

#include "ggml/cpu/kernel_common.h"
#include "ggml/cpu/ops.h"

using namespace lectern::cpu;

namespace {

template <size_t U>
void repeat_units(ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t nr0 = dst->ne[0] / ne00, nr1 = dst->ne[1] / ne01, nr2 = dst->ne[2] / ne02, nr3 = dst->ne[3] / ne03;
    const size_t row = (size_t)ne00 * U;
    for (int64_t i3 = 0; i3 < nr3; ++i3)
        for (int64_t k3 = 0; k3 < ne03; ++k3)
            for (int64_t i2 = 0; i2 < nr2; ++i2)
                for (int64_t k2 = 0; k2 < ne02; ++k2)
                    for (int64_t i1 = 0; i1 < nr1; ++i1)
                        for (int64_t k1 = 0; k1 < ne01; ++k1) {
                            const char * s = at<const char>(src0, k1 * src0->nb[1] + k2 * src0->nb[2] + k3 * src0->nb[3]);
                            char * d = at<char>(dst, (i3 * ne03 + k3) * dst->nb[3] + (i2 * ne02 + k2) * dst->nb[2] +
                                                         (i1 * ne01 + k1) * dst->nb[1]);
                            for (int64_t i0 = 0; i0 < nr0; ++i0) std::memcpy(d + i0 * ne00 * dst->nb[0], s, row);
                        }
}

}  // namespace

void ggml_cpu_repeat(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_type t = src0->type;
    const bool four = t == GGML_TYPE_F32 || t == GGML_TYPE_I32;
    const bool two = t == GGML_TYPE_F16 || t == GGML_TYPE_I16;
    GGML_REQUIRE(four || two);
    GGML_ASSERT(params->ith == 0);
    GGML_CHECK(can_repeat_nonempty(src0, dst), "ggml_can_repeat(src0, dst)");
    if (!is_compute(params)) return;
    if (four) {
        GGML_CHECK(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
        GGML_CHECK(src0->nb[0] == sizeof(float), "nb00 == sizeof(float)");
        repeat_units<4>(dst);
    } else {
        GGML_CHECK(dst->nb[0] == sizeof(ggml_fp16_t), "nb0 == sizeof(ggml_fp16_t)");
        GGML_CHECK(src0->nb[0] == sizeof(ggml_fp16_t), "nb00 == sizeof(ggml_fp16_t)");
        repeat_units<2>(dst);
    }
}

void ggml_cpu_repeat_back(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(params->ith == 0);
    GGML_CHECK(can_repeat_nonempty(dst, src0), "ggml_can_repeat(dst, src0)");
    if (!is_compute(params)) return;
    GGML_CHECK(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    GGML_CHECK(src0->nb[0] == sizeof(float), "nb00 == sizeof(float)");
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    if (ggml_is_contiguous(dst)) {
        std::memset(dst->data, 0, (size_t)(ne0 * ne1 * ne2 * ne3) * sizeof(float));
    } else {
        for (int64_t k3 = 0; k3 < ne3; ++k3)
            for (int64_t k2 = 0; k2 < ne2; ++k2)
                for (int64_t k1 = 0; k1 < ne1; ++k1)
                    std::memset(at<char>(dst, k1 * dst->nb[1] + k2 * dst->nb[2] + k3 * dst->nb[3]), 0, ne0 * sizeof(float));
    }
    const int64_t nr0 = src0->ne[0] / ne0, nr1 = src0->ne[1] / ne1, nr2 = src0->ne[2] / ne2, nr3 = src0->ne[3] / ne3;
    for (int64_t i3 = 0; i3 < nr3; ++i3)
        for (int64_t k3 = 0; k3 < ne3; ++k3)
            for (int64_t i2 = 0; i2 < nr2; ++i2)
                for (int64_t k2 = 0; k2 < ne2; ++k2)
                    for (int64_t i1 = 0; i1 < nr1; ++i1)
                        for (int64_t k1 = 0; k1 < ne1; ++k1) {
                            float * d = at<float>(dst, k1 * dst->nb[1] + k2 * dst->nb[2] + k3 * dst->nb[3]);
                            for (int64_t i0 = 0; i0 < nr0; ++i0) {
                                const float * s = at<const float>(src0, (i3 * ne3 + k3) * src0->nb[3] +
                                                                            (i2 * ne2 + k2) * src0->nb[2] +
                                                                            (i1 * ne1 + k1) * src0->nb[1] +
                                                                            i0 * ne0 * src0->nb[0]);
                                lectern::vec::add_f32(ne0, d, d, s);
                            }
                        }
}

void ggml_cpu_concat(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32 || src0->type == GGML_TYPE_I32);
    if (!is_compute(params)) return;
    GGML_CHECK(src0->nb[0] == sizeof(float), "src0->nb[0] == sizeof(float)");
    GGML_CHECK(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    GGML_CHECK(src1->nb[0] == sizeof(float), "nb10 == sizeof(float)");
    const int64_t ne02 = src0->ne[2];
    for (int64_t i3 = 0; i3 < dst->ne[3]; ++i3) {
        for (int64_t i2 = params->ith; i2 < dst->ne[2]; i2 += params->nth) {
            const ggml_tensor * s = i2 < ne02 ? src0 : src1;
            const int64_t j2 = i2 < ne02 ? i2 : i2 - ne02;
            for (int64_t i1 = 0; i1 < dst->ne[1]; ++i1) {
                for (int64_t i0 = 0; i0 < dst->ne[0]; ++i0) {
                    std::memcpy(at<char>(dst, i0 * dst->nb[0] + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]),
                                at<const char>(s, i0 * s->nb[0] + i1 * s->nb[1] + j2 * s->nb[2] + i3 * s->nb[3]), 4);
                }
            }
        }
    }
}

void ggml_cpu_win_part(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    if (!is_compute(params)) return;
    // Flat addressing below needs packed operands.
    GGML_ASSERT(ggml_is_contiguous(src0) && ggml_is_contiguous(dst));
    const int npx = param_i32(dst, 0), npy = param_i32(dst, 1), w = param_i32(dst, 2);
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    GGML_ASSERT(ne0 == ne00 && (int64_t)npx * npy <= dst->ne[3]);
    const float * s = static_cast<const float *>(src0->data);
    float * d = static_cast<float *>(dst->data);
    for (int py = 0; py < npy; ++py) {
        for (int px = 0; px < npx; ++px) {
            const int64_t i3 = (int64_t)py * npx + px;
            for (int64_t i2 = 0; i2 < ne2; ++i2) {
                for (int64_t i1 = 0; i1 < ne1; ++i1) {
                    const int64_t i02 = (int64_t)py * w + i2;
                    const int64_t i01 = (int64_t)px * w + i1;
                    float * out = d + ((i3 * ne2 + i2) * ne1 + i1) * ne0;
                    if (i02 < ne02 && i01 < ne01) {
                        std::memcpy(out, s + (i02 * ne01 + i01) * ne00, ne0 * sizeof(float));
                    } else {
                        std::memset(out, 0, ne0 * sizeof(float));
                    }
                }
            }
        }
    }
}

void ggml_cpu_win_unpart(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    if (!is_compute(params)) return;
    GGML_ASSERT(ggml_is_contiguous(src0) && ggml_is_contiguous(dst));
    const int64_t w = param_i32(dst, 0);
    GGML_ASSERT(w >= 1);
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const int64_t px = (w - ne1 % w) % w;
    const int64_t npx = (px + ne1) / w;
    const int64_t npy = (((w - ne2 % w) % w) + ne2) / w;
    GGML_ASSERT(ne0 == ne00 && ne01 == w && ne02 == w && npx * npy <= src0->ne[3]);
    const float * s = static_cast<const float *>(src0->data);
    float * d = static_cast<float *>(dst->data);
    for (int64_t i2 = 0; i2 < ne2; ++i2) {
        for (int64_t i1 = 0; i1 < ne1; ++i1) {
            const int64_t ip2 = i2 / w, ip1 = i1 / w, i02 = i2 % w, i01 = i1 % w;
            const int64_t i = (ip2 * npx + ip1) * ne02 * ne01 * ne00 + i02 * ne01 * ne00 + i01 * ne00;
            std::memcpy(d + (i2 * ne1 + i1) * ne0, s + i, ne0 * sizeof(float));
        }
    }
}

void ggml_cpu_get_rel_pos(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_REQUIRE(src0->type == GGML_TYPE_F16);
    if (!is_compute(params)) return;
    GGML_ASSERT(ggml_is_contiguous(src0) && ggml_is_contiguous(dst));
    const int64_t ne00 = src0->ne[0];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const int64_t w = ne1;
    // The largest table row read is (w - 1) + (ne2 - 1).
    GGML_ASSERT(ne0 <= ne00 && w + ne2 - 1 <= src0->ne[1]);
    const ggml_fp16_t * s = static_cast<const ggml_fp16_t *>(src0->data);
    ggml_fp16_t * d = static_cast<ggml_fp16_t *>(dst->data);
    for (int64_t i2 = 0; i2 < ne2; ++i2) {
        for (int64_t i1 = 0; i1 < ne1; ++i1) {
            const int64_t pos = (w - i1 - 1) + i2;
            std::memcpy(d + (i2 * ne1 + i1) * ne0, s + pos * ne00, ne0 * sizeof(ggml_fp16_t));
        }
    }
}

void ggml_cpu_add_rel_pos(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const ggml_tensor * src2 = dst->src[2];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    const bool inplace = param_i32(dst, 0) != 0;
    if (params->type == GGML_TASK_INIT) {
        if (!inplace && params->ith == 0) std::memcpy(dst->data, src0->data, ggml_nbytes(dst));
        return;
    }
    if (!is_compute(params)) return;
    GGML_ASSERT(ggml_is_contiguous(src1) && ggml_is_contiguous(src2) && ggml_is_contiguous(dst));
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    // Every position writes ne10 elements from jp0 * ne10 on.
    GGML_ASSERT(ggml_are_same_shape(src1, src2) && ggml_nelements(src1) * ne10 <= ggml_nelements(dst));
    const float * s1 = static_cast<const float *>(src1->data);
    const float * s2 = static_cast<const float *>(src2->data);
    float * d = static_cast<float *>(dst->data);
    const block_range br_ = block_split((int)ne13, params->ith, params->nth);
    const int ip0 = br_.ir0, ip1 = br_.ir1;
    for (int64_t i13 = ip0; i13 < ip1; ++i13)
        for (int64_t i12 = 0; i12 < ne12; ++i12)
            for (int64_t i11 = 0; i11 < ne11; ++i11)
                for (int64_t i10 = 0; i10 < ne10; ++i10) {
                    const int64_t jp0 = ((i13 * ne12 + i12) * ne11 + i11) * ne10 + i10;
                    const float e1 = s1[jp0], e2 = s2[jp0];
                    const int64_t jdh = jp0 * ne10;
                    const int64_t jdw = jdh - (ne10 - 1) * i10;
                    for (int64_t j = 0; j < ne10; ++j) {
                        d[jdh + j] += e2;
                        d[jdw + j * ne10] += e1;
                    }
                }
}
