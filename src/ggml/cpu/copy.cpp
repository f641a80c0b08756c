// The copy and type-conversion kernel of DUP, CPY and CONT: element k of src0 in row-major
// order becomes element k of dst in row-major order, converted where the types differ.
#include "core/fp16.h"
#include "ggml/cpu/kernel.h"
#include "ggml/cpu/ops.h"

using lectern::core::fp16_to_fp32;
using lectern::core::fp32_to_fp16;
using lectern::cpu::block_range;
using lectern::cpu::block_split;

namespace {

// Position in a non-contiguous dst, counted in units along dimension 0 with carries.
struct dst_cursor {
    int64_t i10 = 0, i11 = 0, i12 = 0, i13 = 0;
    int64_t ne0, ne1, ne2, ne3;

    explicit dst_cursor(const ggml_tensor * dst, int64_t ne0_units)
        : ne0(ne0_units), ne1(dst->ne[1]), ne2(dst->ne[2]), ne3(dst->ne[3]) {}

    void advance(int64_t k) {
        i10 += k;
        while (i10 >= ne0) {
            i10 -= ne0;
            if (++i11 == ne1) {
                i11 = 0;
                if (++i12 == ne2) {
                    i12 = 0;
                    if (++i13 == ne3) {
                        i13 = 0;
                    }
                }
            }
        }
    }

    char * ptr(const ggml_tensor * dst) const {
        return static_cast<char *>(dst->data) + i10 * dst->nb[0] + i11 * dst->nb[1] + i12 * dst->nb[2] +
               i13 * dst->nb[3];
    }
};

inline const char * src_row(const ggml_tensor * src0, int64_t i01, int64_t i02, int64_t i03) {
    return static_cast<const char *>(src0->data) + i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3];
}

void check_counts(const ggml_tensor * src0, const ggml_tensor * dst) {
    GGML_ASSERT(ggml_nelements(dst) == ggml_nelements(src0));
}

// The converters handle whole blocks only: a row that does not fill its blocks would lose
// elements without a word.
void check_whole_blocks(const ggml_tensor * src0, const ggml_tensor * dst) {
    GGML_CHECK(src0->ne[0] % ggml_blck_size(dst->type) == 0, "ne00 % ggml_blck_size(dst->type) == 0");
}

// This thread's rows of src0 in row-major order, each with the offset where it starts in a
// contiguous dst whose rows are `row_step` long (bytes or elements, as the caller counts).
template <typename F>
void each_row_into_contiguous(const ggml_tensor * src0, const block_range & r, size_t row_step, F && fn) {
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    size_t id = 0;
    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            id += row_step * r.ir0;
            for (int64_t i01 = r.ir0; i01 < r.ir1; ++i01) {
                fn(src_row(src0, i01, i02, i03), id);
                id += row_step;
            }
            id += row_step * (ne01 - r.ir1);
        }
    }
}

// This thread's units of src0 (ne00 a row) in row-major order, each with its place in a
// non-contiguous dst whose rows hold ne0 units.
template <typename F>
void each_unit_into_strided(const ggml_tensor * src0, ggml_tensor * dst, const block_range & r, int64_t ne00,
                            int64_t ne0, F && fn) {
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    dst_cursor c(dst, ne0);
    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            c.advance(ne00 * r.ir0);
            for (int64_t i01 = r.ir0; i01 < r.ir1; ++i01) {
                const char * s = src_row(src0, i01, i02, i03);
                for (int64_t i00 = 0; i00 < ne00; ++i00) {
                    fn(s + i00 * src0->nb[0], c.ptr(dst));
                    c.advance(1);
                }
            }
            c.advance(ne00 * (ne01 - r.ir1));
        }
    }
}

// Element by element from S to D through conv, into a contiguous or a strided dst.
template <typename S, typename D, typename Conv>
void convert_each(const ggml_tensor * src0, ggml_tensor * dst, const block_range & r, Conv conv) {
    const int64_t ne00 = src0->ne[0];
    if (ggml_is_contiguous(dst)) {
        D * d = static_cast<D *>(dst->data);
        each_row_into_contiguous(src0, r, static_cast<size_t>(ne00), [&](const char * s, size_t id) {
            for (int64_t i00 = 0; i00 < ne00; ++i00) {
                d[id + i00] = conv(*reinterpret_cast<const S *>(s + i00 * src0->nb[0]));
            }
        });
        return;
    }
    if (ggml_are_same_shape(src0, dst)) {
        // Element (i0, i1, i2, i3) of one is element (i0, i1, i2, i3) of the other: both walked
        // through their own strides, with no running position (a transposed copy into the value
        // cache goes this way, one element a row).
        // Rows of dst far apart each start a cache line of their own, most likely one that is not
        // in the cache: they are fetched a few rows ahead, so the misses overlap.
        const bool sparse_rows = dst->nb[1] >= 64;
        constexpr int64_t kAhead = 16;
        for (int64_t i03 = 0; i03 < src0->ne[3]; ++i03) {
            for (int64_t i02 = 0; i02 < src0->ne[2]; ++i02) {
                for (int64_t i01 = r.ir0; i01 < r.ir1; ++i01) {
                    const char * s = src_row(src0, i01, i02, i03);
                    char * d = static_cast<char *>(dst->data) + i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3];
                    if (sparse_rows) {
                        if (i01 == r.ir0) {
                            for (int64_t a = 1; a < kAhead && i01 + a < r.ir1; ++a) __builtin_prefetch(d + a * dst->nb[1], 1);
                        }
                        if (i01 + kAhead < r.ir1) __builtin_prefetch(d + kAhead * dst->nb[1], 1);
                    }
                    for (int64_t i00 = 0; i00 < ne00; ++i00) {
                        *reinterpret_cast<D *>(d + i00 * dst->nb[0]) =
                            conv(*reinterpret_cast<const S *>(s + i00 * src0->nb[0]));
                    }
                }
            }
        }
        return;
    }
    each_unit_into_strided(src0, dst, r, ne00, dst->ne[0], [&](const char * s, char * d) {
        *reinterpret_cast<D *>(d) = conv(*reinterpret_cast<const S *>(s));
    });
}

void dup_same_cont(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(ggml_nelements(dst) == ggml_nelements(src0));
    GGML_ASSERT(ggml_is_contiguous(dst) && ggml_is_contiguous(src0));
    GGML_ASSERT(src0->type == dst->type);
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    const size_t ts = ggml_type_size(src0->type);
    const int64_t n = ggml_nelements(src0) / ggml_blck_size(src0->type);
    const auto r = block_split(n, params->ith, params->nth);
    if (r.ir0 < r.ir1) {
        memcpy(static_cast<char *>(dst->data) + r.ir0 * dst->nb[0],
               static_cast<const char *>(src0->data) + r.ir0 * src0->nb[0], static_cast<size_t>(r.ir1 - r.ir0) * ts);
    }
}

void dup_same(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(ggml_nelements(dst) == ggml_nelements(src0));
    GGML_ASSERT(src0->type == dst->type);
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    if (ggml_is_contiguous(src0) && ggml_is_contiguous(dst)) {
        dup_same_cont(params, dst);
        return;
    }
    const size_t ts = ggml_type_size(src0->type);
    const int64_t blck = ggml_blck_size(src0->type);
    const int64_t ne00 = src0->ne[0] / blck;  // units
    const int64_t ne0 = dst->ne[0] / blck;
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t rs = static_cast<size_t>(ne00) * ts;
    const auto r = block_split(ne01, params->ith, params->nth);

    // Row by row at the source's own indices: only when dst has the source's shape, so a
    // destination of another shape never gets rows outside its own.
    const bool same_rows = ne00 == ne0 && dst->ne[1] == ne01 && dst->ne[2] == ne02 && dst->ne[3] == ne03;
    if (same_rows && src0->nb[0] == ts && dst->nb[0] == ts) {
        for (int64_t i03 = 0; i03 < ne03; ++i03) {
            for (int64_t i02 = 0; i02 < ne02; ++i02) {
                for (int64_t i01 = r.ir0; i01 < r.ir1; ++i01) {
                    char * d = static_cast<char *>(dst->data) + i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3];
                    memcpy(d, src_row(src0, i01, i02, i03), rs);
                }
            }
        }
        return;
    }

    if (ggml_is_contiguous(dst)) {
        char * d = static_cast<char *>(dst->data);
        each_row_into_contiguous(src0, r, rs, [&](const char * s, size_t id) {
            if (src0->nb[0] == ts) {
                memcpy(d + id, s, rs);
            } else {
                for (int64_t i00 = 0; i00 < ne00; ++i00) {
                    memcpy(d + id + static_cast<size_t>(i00) * ts, s + i00 * src0->nb[0], ts);
                }
            }
        });
        return;
    }

    each_unit_into_strided(src0, dst, r, ne00, ne0, [&](const char * s, char * d) { memcpy(d, s, ts); });
}

void dup_from_f16(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    check_counts(src0, dst);
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1];
    const auto r = block_split(ne01, params->ith, params->nth);

    // Packed source rows into a contiguous dst go through the row converters.
    if (ggml_is_contiguous(dst) && src0->nb[0] == sizeof(ggml_fp16_t)) {
        if (dst->type == GGML_TYPE_F32) {
            float * d = static_cast<float *>(dst->data);
            each_row_into_contiguous(src0, r, static_cast<size_t>(ne00), [&](const char * s, size_t id) {
                lectern::core::fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t *>(s), d + id, ne00);
            });
            return;
        }
        const ggml_type_traits_t td = ggml_internal_get_type_traits(dst->type);
        GGML_REQUIRE(td.from_float != nullptr);
        check_whole_blocks(src0, dst);
        float * w = static_cast<float *>(params->wdata) + (ne00 + 16) * params->ith;
        char * d = static_cast<char *>(dst->data);
        const size_t rs = dst->nb[0] * static_cast<size_t>(ne00 / ggml_blck_size(dst->type));
        each_row_into_contiguous(src0, r, rs, [&](const char * s, size_t id) {
            lectern::core::fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t *>(s), w, ne00);
            td.from_float(w, d + id, static_cast<int>(ne00));
        });
        return;
    }

    GGML_REQUIRE(dst->type == GGML_TYPE_F32);
    convert_each<ggml_fp16_t, float>(src0, dst, r, fp16_to_fp32);
}

void dup_from_f32(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    check_counts(src0, dst);
    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1];
    const auto r = block_split(ne01, params->ith, params->nth);

    // Packed source rows into a contiguous dst go through the row converters.
    if (ggml_is_contiguous(dst) && src0->nb[0] == sizeof(float)) {
        const ggml_type_traits_t td = ggml_internal_get_type_traits(dst->type);
        GGML_REQUIRE(td.from_float != nullptr);
        check_whole_blocks(src0, dst);
        char * d = static_cast<char *>(dst->data);
        const size_t rs = dst->nb[0] * static_cast<size_t>(ne00 / ggml_blck_size(dst->type));
        each_row_into_contiguous(src0, r, rs, [&](const char * s, size_t id) {
            td.from_float(reinterpret_cast<const float *>(s), d + id, static_cast<int>(ne00));
        });
        return;
    }

    GGML_REQUIRE(dst->type == GGML_TYPE_F16);
    convert_each<float, ggml_fp16_t>(src0, dst, r, fp32_to_fp16);
}

}  // namespace

void ggml_cpu_dup_dequantize(const struct ggml_compute_params * params, struct ggml_tensor * dst);

void ggml_cpu_dup(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    if (src0->type == dst->type) {
        dup_same(params, dst);
        return;
    }
    switch (src0->type) {
        case GGML_TYPE_F16:
            dup_from_f16(params, dst);
            break;
        case GGML_TYPE_F32:
            dup_from_f32(params, dst);
            break;
        default:
            if (ggml_is_quantized(src0->type) && dst->type == GGML_TYPE_F32) {
                ggml_cpu_dup_dequantize(params, dst);
                break;
            }
            GGML_ASSERT(false);
            break;
    }
}

void ggml_cpu_cpy(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    ggml_cpu_dup(params, dst);
}

void ggml_cpu_cont(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    ggml_cpu_dup(params, dst);
}
