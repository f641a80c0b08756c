// The record-free kernel bodies driven from a tensor record and policy that have nothing of the
// current library's: another field layout, other type numbers, another failure prefix. Each body
// must give, bit for bit, what the current library's graph computes on the same data.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <vector>

#include "core/fp16.h"
#include "core/kernels/binary.h"
#include "core/kernels/copy.h"
#include "core/kernels/flash_attn.h"
#include "core/kernels/loss.h"
#include "core/kernels/norm.h"
#include "core/kernels/reduce.h"
#include "core/kernels/rows.h"
#include "core/kernels/softmax.h"
#include "core/kernels/view.h"
#include "ggml.h"

namespace {

namespace kn = lectern::kernels;

// Type numbers of the foreign generation: none equals the current library's for the same type.
enum toy_kind : int { TOY_I32 = 3, TOY_I16 = 5, TOY_F16 = 7, TOY_F32 = 9, TOY_Q8_1 = 11 };

struct toy_traits {
    const char * type_name;
    int blck_size;
    size_t type_size;
    bool is_quantized;
    void (*to_float)(const void *, float *, int);
    void (*from_float)(const float *, void *, int);
};

// A policy of its own: exact half conversion, e^x computed rather than looked up, its own prefix.
struct toy_policy {
    [[noreturn]] static void fail(int line, const char * cond) {
        fprintf(stderr, "TEST_ASSERT: toy:%d: %s\n", line, cond);
        abort();
    }
    static float h2f(uint16_t h) { return lectern::core::fp16_to_fp32(h); }
    static uint16_t f2h(float f) { return lectern::core::fp32_to_fp16(f); }
    static uint16_t exp_f16(uint16_t h) { return lectern::core::fp32_to_fp16(expf(lectern::core::fp16_to_fp32(h))); }
    static toy_traits traits(int type) {
        switch (type) {
            case TOY_F32: return {"f32", 1, 4, false, nullptr, nullptr};
            case TOY_F16: return {"f16", 1, 2, false, nullptr, nullptr};
            case TOY_I32: return {"i32", 1, 4, false, nullptr, nullptr};
            case TOY_I16: return {"i16", 1, 2, false, nullptr, nullptr};
            default: fail(__LINE__, "unknown toy type");
        }
    }
    static bool is_block_storage(int) { return false; }

    static constexpr int F32 = TOY_F32;
    static constexpr int F16 = TOY_F16;
    static constexpr int I16 = TOY_I16;
    static constexpr int I32 = TOY_I32;
    static constexpr int Q8_1 = TOY_Q8_1;

    // The rules and orders the bodies ask every policy for, as the current library states them.
    static constexpr bool unwritable(int) { return false; }
    static constexpr bool dup_dequantizes = true;
    static constexpr bool add1_takes_q8_1 = true;
    static constexpr bool rms_sum_in_order = false;
    static constexpr bool softmax_sum_in_order = false;
    static constexpr bool rope_angle_cache = true;
};

// The foreign record: f32 only here, extents outermost first in 32-bit counts, pitches in
// elements, every row padded so the byte strides differ from a packed tensor's.
struct toy_tensor {
    int kind = TOY_F32;
    uint32_t extent[4];
    uint32_t pitch[4];
    std::vector<float> store;

    toy_tensor(const std::array<int64_t, 4> & ne, uint32_t pad) {
        for (int i = 0; i < 4; ++i) extent[3 - i] = (uint32_t)ne[i];
        pitch[3] = 1;
        pitch[2] = extent[3] + pad;
        pitch[1] = pitch[2] * extent[2];
        pitch[0] = pitch[1] * extent[1];
        store.assign((size_t)pitch[0] * extent[0], std::nanf(""));
    }
    float & at(int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        return store[i3 * pitch[0] + i2 * pitch[1] + i1 * pitch[2] + i0 * pitch[3]];
    }
    kn::view as_view() {
        kn::view v;
        v.data = store.data();
        v.type = kind;
        for (int i = 0; i < 4; ++i) {
            v.ne[i] = extent[3 - i];
            v.nb[i] = pitch[3 - i] * sizeof(float);
        }
        return v;
    }
};

float & elem(ggml_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return *reinterpret_cast<float *>(static_cast<char *>(t->data) + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] +
                                      i3 * t->nb[3]);
}

template <typename F>
void for_each_index(const int64_t * ne, F && f) {
    for (int64_t i3 = 0; i3 < ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < ne[1]; ++i1)
                for (int64_t i0 = 0; i0 < ne[0]; ++i0) f(i0, i1, i2, i3);
}

using source_fill = std::function<float(std::mt19937 &, int64_t i0, int64_t i1)>;
using body_run = std::function<void(const kn::task &, std::vector<kn::view> &, kn::view &)>;

struct Case {
    const char * name;
    std::vector<std::array<int64_t, 4>> shapes;
    std::vector<source_fill> fills;
    std::function<ggml_tensor *(ggml_context *, std::vector<ggml_tensor *> &)> build;
    body_run body;
    int nth;      // tasks of the body, as the current library's planner gives the op on 3 threads
    uint32_t pad; // row padding of the foreign record (bodies that require packed rows get 0)
};

float uniform(std::mt19937 & rng, float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }

const source_fill kValues = [](std::mt19937 & rng, int64_t, int64_t) { return uniform(rng, -3.0f, 3.0f); };
const source_fill kProbabilities = [](std::mt19937 & rng, int64_t, int64_t) { return uniform(rng, 0.0f, 0.3f); };
// Mask rows: row 1 entirely masked (the row stays zero), scattered masked scores elsewhere.
const source_fill kMask = [](std::mt19937 & rng, int64_t i0, int64_t i1) {
    if (i1 == 1 || (i0 * 7 + i1) % 5 == 0) return -INFINITY;
    return uniform(rng, -1.0f, 0.5f);
};

// Every phase for every task in turn, the way an executor would hand them out.
void run_tasks(int nth, std::vector<float> & work, const std::function<void(const kn::task &)> & f) {
    for (kn::phase ph : {kn::phase::init, kn::phase::compute, kn::phase::finalize}) {
        for (int ith = 0; ith < nth; ++ith) f({ith, nth, ph, work.size() * sizeof(float), work.data()});
    }
}

std::vector<Case> cases() {
    return {
        {"add_broadcast",
         {{48, 5, 4, 1}, {16, 5, 1, 1}},
         {kValues, kValues},
         [](ggml_context * c, std::vector<ggml_tensor *> & s) { return ggml_add(c, s[0], s[1]); },
         [](const kn::task & t, std::vector<kn::view> & s, kn::view & d) { kn::add<toy_policy>(t, s[0], s[1], d); },
         3, 3},
        {"mul_broadcast",
         {{20, 6, 2, 1}, {20, 3, 1, 1}},
         {kValues, kValues},
         [](ggml_context * c, std::vector<ggml_tensor *> & s) { return ggml_mul(c, s[0], s[1]); },
         [](const kn::task & t, std::vector<kn::view> & s, kn::view & d) { kn::mul<toy_policy>(t, s[0], s[1], d); },
         3, 5},
        {"rms_norm",
         {{67, 5, 3, 1}},
         {kValues},
         [](ggml_context * c, std::vector<ggml_tensor *> & s) { return ggml_rms_norm(c, s[0], 1e-5f); },
         [](const kn::task & t, std::vector<kn::view> & s, kn::view & d) { kn::rms_norm<toy_policy>(t, s[0], d, 1e-5f); },
         3, 3},
        {"soft_max_masked",
         {{37, 6, 2, 1}, {37, 3, 1, 1}},
         {kValues, kMask},
         [](ggml_context * c, std::vector<ggml_tensor *> & s) { return ggml_soft_max_ext(c, s[0], s[1], 0.125f); },
         [](const kn::task & t, std::vector<kn::view> & s, kn::view & d) {
             kn::soft_max<toy_policy>(t, s[0], &s[1], d, 0.125f);
         },
         3, 2},
        {"sum_rows",
         {{50, 4, 3, 1}},
         {kValues},
         [](ggml_context * c, std::vector<ggml_tensor *> & s) { return ggml_sum_rows(c, s[0]); },
         [](const kn::task & t, std::vector<kn::view> & s, kn::view & d) { kn::sum_rows<toy_policy>(t, s[0], d); },
         1, 4},
        // All three phases, with per-task sums and scratch rows in the work buffer.
        {"cross_entropy_loss",
         {{29, 7, 1, 1}, {29, 7, 1, 1}},
         {kValues, kProbabilities},
         [](ggml_context * c, std::vector<ggml_tensor *> & s) { return ggml_cross_entropy_loss(c, s[0], s[1]); },
         [](const kn::task & t, std::vector<kn::view> & s, kn::view & d) {
             kn::cross_entropy_loss<toy_policy>(t, s[0], s[1], d);
         },
         3, 0},
        // A transposed source into padded rows: the element-by-element walk with carries.
        {"cont_transposed",
         {{13, 9, 2, 1}},
         {kValues},
         [](ggml_context * c, std::vector<ggml_tensor *> & s) { return ggml_cont(c, ggml_transpose(c, s[0])); },
         [](const kn::task & t, std::vector<kn::view> & s, kn::view & d) {
             kn::view x = s[0];
             std::swap(x.ne[0], x.ne[1]);
             std::swap(x.nb[0], x.nb[1]);
             kn::dup<toy_policy>(t, x, d);
         },
         3, 3},
        // The INIT phase copies src0 whole, so both records are packed.
        {"diag_mask_inf",
         {{11, 7, 3, 1}},
         {kValues},
         [](ggml_context * c, std::vector<ggml_tensor *> & s) { return ggml_diag_mask_inf(c, s[0], 2); },
         [](const kn::task & t, std::vector<kn::view> & s, kn::view & d) {
             kn::diag_mask<toy_policy>(t, s[0], d, 2, -INFINITY);
         },
         3, 0},
        // Causal attention, one key head shared by two query heads.
        {"flash_attn_causal",
         {{16, 5, 2, 1}, {16, 21, 1, 1}, {21, 16, 1, 1}},
         {kValues, kValues, kValues},
         [](ggml_context * c, std::vector<ggml_tensor *> & s) { return ggml_flash_attn(c, s[0], s[1], s[2], true); },
         [](const kn::task & t, std::vector<kn::view> & s, kn::view & d) {
             kn::flash_attn<toy_policy>(t, s[0], s[1], s[2], d, 1);
         },
         3, 3},
    };
}

void PrintTo(const Case & c, std::ostream * os) { *os << c.name; }

class KernelBodyOnForeignRecord : public ::testing::TestWithParam<Case> {};

TEST_P(KernelBodyOnForeignRecord, EqualsTheCurrentLibraryBitForBit) {
    const Case & c = GetParam();
    ggml_init_params ip = {32u << 20, nullptr, false};
    ggml_context * ctx = ggml_init(ip);
    ASSERT_NE(ctx, nullptr);

    std::mt19937 rng(20240601);
    std::vector<ggml_tensor *> srcs;
    std::vector<toy_tensor> toys;
    for (size_t k = 0; k < c.shapes.size(); ++k) {
        const auto & ne = c.shapes[k];
        ggml_tensor * t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
        toys.emplace_back(ne, c.pad);
        toy_tensor & toy = toys.back();
        for_each_index(t->ne, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            const float v = c.fills[k](rng, i0, i1);
            elem(t, i0, i1, i2, i3) = v;
            toy.at(i0, i1, i2, i3) = v;
        });
        srcs.push_back(t);
    }

    ggml_tensor * out = c.build(ctx, srcs);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, out);
    ggml_graph_compute_with_ctx(ctx, gf, 3);

    toy_tensor dst({out->ne[0], out->ne[1], out->ne[2], out->ne[3]}, c.pad);
    std::vector<kn::view> views;
    for (toy_tensor & toy : toys) views.push_back(toy.as_view());
    kn::view dv = dst.as_view();
    std::vector<float> work((size_t)(out->ne[0] + srcs[0]->ne[0] + 16) * c.nth + c.nth);
    run_tasks(c.nth, work, [&](const kn::task & t) { c.body(t, views, dv); });

    int64_t mismatches = 0;
    for_each_index(out->ne, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        const float want = elem(out, i0, i1, i2, i3);
        const float got = dst.at(i0, i1, i2, i3);
        if (lectern::core::fp32_to_bits(want) != lectern::core::fp32_to_bits(got) && mismatches++ < 5) {
            ADD_FAILURE() << c.name << " at (" << i0 << ", " << i1 << ", " << i2 << ", " << i3 << "): body " << got
                          << ", current library " << want;
        }
    });
    EXPECT_EQ(mismatches, 0);
    ggml_free(ctx);
}

INSTANTIATE_TEST_SUITE_P(Bodies, KernelBodyOnForeignRecord, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> & info) { return std::string(info.param.name); });

// A failed check inside a body reports through the calling generation's policy: its prefix and
// file name, and the body's text of the condition.
TEST(KernelBodyOnForeignRecordDeathTest, FailedCheckPrintsTheForeignPrefix) {
    toy_tensor x({8, 2, 1, 1}, 1), y({8, 2, 1, 1}, 1);
    kn::view xv = x.as_view(), yv = y.as_view();
    const kn::task t{0, 1, kn::phase::compute, 0, nullptr};
    EXPECT_DEATH(kn::rms_norm<toy_policy>(t, xv, yv, 0.0f), "TEST_ASSERT: toy:[0-9]+: eps > 0\\.0f");
    // The current library's number for f32 is not the foreign generation's.
    xv.type = GGML_TYPE_F32;
    EXPECT_DEATH(kn::rms_norm<toy_policy>(t, xv, yv, 1e-5f), "TEST_ASSERT: toy:[0-9]+: false");
}

}  // namespace
