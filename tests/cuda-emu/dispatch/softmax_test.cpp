// Device soft-max: the instance a row length takes, the uncached instance against the cached
// ones, agreement with a double-precision reference and with the CPU kernel (with and without a
// mask reused over the rows), fully masked rows, and the type checks.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cuda-emu/launch/launch.h"
#include "device_graph.h"
#include "ggml-cuda/softmax.cuh"

namespace {

// The kernel names of the launches made while it lives (the launch emulator hands every pointer
// argument to the installed check before queueing a grid; argument 0 is always there).
class launch_names {
  public:
    launch_names() : prev_(cuda_emu::set_pointer_check(&record)) { self() = this; }
    ~launch_names() {
        cuda_emu::set_pointer_check(prev_);
        self() = nullptr;
    }
    std::vector<std::string> names;

  private:
    static launch_names *& self() {
        static launch_names * s = nullptr;
        return s;
    }
    static void record(const char * kernel, int index, const void * p) {
        launch_names * me = self();
        if (index == 0) me->names.push_back(kernel);
        if (me->prev_ != nullptr) me->prev_(kernel, index, p);
    }
    cuda_emu::pointer_check prev_;
};

// Shared memory per block of the main device, replaced while it lives.
struct shared_memory_of_main_device {
    size_t saved;
    explicit shared_memory_of_main_device(size_t bytes) : saved(g_device_caps[g_main_device].shared_mem_per_block) {
        g_device_caps[g_main_device].shared_mem_per_block = bytes;
    }
    ~shared_memory_of_main_device() { g_device_caps[g_main_device].shared_mem_per_block = saved; }
};

struct softmax_case {
    int64_t ncols, nrows;
    int64_t mask_rows;  // 0: no mask
    float scale;
};

// Scores, and a causal-looking mask: row m masks (with -INFINITY) the columns above ncols / 2 + m.
device_graph::values_fn softmax_values(const softmax_case & c, uint32_t seed) {
    return [c, seed](int input, int64_t n) {
        if (input == 0) return cuda_test::random_floats((size_t) n, seed);
        std::vector<float> m = cuda_test::random_floats((size_t) n, seed + 1, -1.0f, 1.0f);
        for (int64_t r = 0; r < c.mask_rows; ++r) {
            for (int64_t j = c.ncols / 2 + r + 1; j < c.ncols; ++j) m[r * c.ncols + j] = -INFINITY;
        }
        return m;
    };
}

device_graph::builder softmax_node(const softmax_case & c) {
    return [c](device_graph::inputs & in) {
        ggml_tensor * x = in.f32(c.ncols, c.nrows);
        ggml_tensor * mask = c.mask_rows > 0 ? in.f32(c.ncols, c.mask_rows) : nullptr;
        return ggml_soft_max_ext(in.ctx, x, mask, c.scale);
    };
}

// soft_max(x x scale + mask) of every row in double precision; mask row r mod mask_rows.
std::vector<double> softmax_reference(const softmax_case & c, const std::vector<float> & x,
                                      const std::vector<float> & mask) {
    std::vector<double> out(x.size());
    for (int64_t r = 0; r < c.nrows; ++r) {
        double max = -INFINITY;
        std::vector<double> v(c.ncols);
        for (int64_t j = 0; j < c.ncols; ++j) {
            v[j] = (double) x[r * c.ncols + j] * c.scale + (c.mask_rows ? mask[(r % c.mask_rows) * c.ncols + j] : 0.0);
            max = std::max(max, v[j]);
        }
        double sum = 0.0;
        for (int64_t j = 0; j < c.ncols; ++j) sum += v[j] = std::exp(v[j] - max);
        for (int64_t j = 0; j < c.ncols; ++j) out[r * c.ncols + j] = v[j] / sum;
    }
    return out;
}

}  // namespace

TEST(CudaSoftMax, RowLengthChoosesInstanceBlockAndSharedBytes) {
    struct Case {
        int ncols;
        size_t shared_per_block;
        ggml_cuda_soft_max_choice want;
        const char * kernel;
    };
    const size_t k48 = 48 * 1024;
    const Case cases[] = {
        {4096, k48, {true, 4096, 1024, 1024, 16512}, "soft_max_f32<true, 4096, 1024>"},
        {2048, k48, {true, 2048, 1024, 1024, 8320}, "soft_max_f32<true, 2048, 1024>"},
        {1024, k48, {true, 1024, 1024, 1024, 4224}, "soft_max_f32<true, 1024, 1024>"},
        {512, k48, {true, 512, 512, 512, 2176}, "soft_max_f32<true, 512, 512>"},
        {256, k48, {true, 256, 256, 256, 1152}, "soft_max_f32<true, 256, 256>"},
        {128, k48, {true, 128, 128, 128, 640}, "soft_max_f32<true, 128, 128>"},
        {64, k48, {true, 64, 64, 64, 384}, "soft_max_f32<true, 64, 64>"},
        {32, k48, {true, 32, 32, 32, 256}, "soft_max_f32<true, 32, 32>"},
        {100, k48, {true, 0, 0, 128, 640}, "soft_max_f32<true, 0, 0>"},
        {20, k48, {true, 0, 0, 32, 256}, "soft_max_f32<true, 0, 0>"},
        {3000, k48, {true, 0, 0, 1024, 12160}, "soft_max_f32<true, 0, 0>"},
        // (12288 + 32) x 4 = 49280 bytes reach the 48 KiB: the row stays in dst.
        {12288, k48, {false, 0, 0, 1024, 128}, "soft_max_f32<false, 0, 0>"},
        // Shared bytes equal to the device's are too many too.
        {64, 384, {false, 0, 0, 64, 128}, "soft_max_f32<false, 0, 0>"},
        {64, 385, {true, 64, 64, 64, 384}, "soft_max_f32<true, 64, 64>"},
    };
    const bool device = cuda_test::start() > 0;
    for (const Case & c : cases) {
        SCOPED_TRACE(std::to_string(c.ncols) + " columns, " + std::to_string(c.shared_per_block) + " shared bytes");
        const ggml_cuda_soft_max_choice got = ggml_cuda_soft_max_choose(c.ncols, c.shared_per_block);
        EXPECT_EQ(got.cached, c.want.cached);
        EXPECT_EQ(got.ncols_template, c.want.ncols_template);
        EXPECT_EQ(got.block_template, c.want.block_template);
        EXPECT_EQ(got.nth, c.want.nth);
        EXPECT_EQ(got.shared_bytes, c.want.shared_bytes);
        if (!device) continue;
        // The launcher launches that instance, once, for a device of that much shared memory.
        const shared_memory_of_main_device limit(c.shared_per_block);
        const softmax_case sc{c.ncols, 2, 0, 1.0f};
        launch_names launched;
        device_graph::run(true, softmax_node(sc), softmax_values(sc, 5));
        EXPECT_EQ(launched.names, std::vector<std::string>{c.kernel});
    }
}

TEST(CudaSoftMax, MatchesAReferenceAndTheCpu) {
    CUDA_TEST_NEEDS(1);
    // Device tolerance (fast-math exponential and reciprocal, float sums over at most 32 lanes
    // and 32 warps): 2e-6 + 2e-5 relative against double. The CPU reads e^x from a half-precision
    // table at a half-precision argument, a relative error up to |x - max| x 2^-11 + 2^-11:
    // 5e-6 + 1e-2 relative between the two.
    const softmax_case cases[] = {
        {32, 4, 0, 1.0f},       {20, 3, 0, 1.0f},        {100, 6, 6, 0.125f}, {256, 28, 7, 0.088388f},
        {4096, 2, 1, 0.5f},     {3000, 2, 2, 1.0f},      {12288, 2, 0, 0.25f}, {64, 28, 7, 2.0f},
    };
    for (const softmax_case & c : cases) {
        SCOPED_TRACE(std::to_string(c.ncols) + " x " + std::to_string(c.nrows) + ", mask rows " +
                     std::to_string(c.mask_rows));
        const device_graph::result dev = device_graph::run(true, softmax_node(c), softmax_values(c, 17));
        const std::vector<double> want =
            softmax_reference(c, dev.input[0], c.mask_rows ? dev.input[1] : std::vector<float>());
        const std::vector<float> got = device_graph::floats(dev);
        const std::vector<float> cpu = device_graph::floats(device_graph::run(false, softmax_node(c), softmax_values(c, 17)));
        ASSERT_EQ(got.size(), want.size());
        int bad_ref = 0, bad_cpu = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            bad_ref += !(std::fabs(got[i] - want[i]) <= 2e-6 + 2e-5 * want[i]);
            bad_cpu += !(std::fabs(got[i] - cpu[i]) <= 5e-6 + 1e-2 * std::fabs(cpu[i]));
        }
        EXPECT_EQ(bad_ref, 0);
        EXPECT_EQ(bad_cpu, 0);
        // A masked score has probability 0 on both.
        if (c.mask_rows > 0) {
            const int64_t r = c.nrows - 1, j = c.ncols - 1;
            if (j > c.ncols / 2 + r % c.mask_rows) {
                EXPECT_EQ(got[r * c.ncols + j], 0.0f);
                EXPECT_EQ(cpu[r * c.ncols + j], 0.0f);
            }
        }
    }
}

TEST(CudaSoftMax, UncachedRowsEqualCachedOnes) {
    CUDA_TEST_NEEDS(1);
    for (const softmax_case & c : {softmax_case{4096, 3, 0, 1.0f}, softmax_case{300, 28, 7, 0.5f},
                                   softmax_case{32, 5, 5, 1.0f}}) {
        SCOPED_TRACE(std::to_string(c.ncols) + " columns");
        const std::vector<uint8_t> cached = device_graph::run(true, softmax_node(c), softmax_values(c, 23)).out;
        const shared_memory_of_main_device small(256);  // not even 32 columns fit
        launch_names launched;
        EXPECT_EQ(device_graph::run(true, softmax_node(c), softmax_values(c, 23)).out, cached);
        EXPECT_EQ(launched.names, std::vector<std::string>{"soft_max_f32<false, 0, 0>"});
    }
}

TEST(CudaSoftMax, AFullyMaskedRowBecomesNaN) {
    CUDA_TEST_NEEDS(1);
    // Row 1 of the mask hides every column; rows 1 and 3 of the scores use it. The row has no
    // finite maximum, so exp(-inf - -inf) makes every column NaN (the CPU kernel writes zeros).
    for (int64_t ncols : {32, 100, 1024}) {
        const softmax_case c{ncols, 4, 2, 1.0f};
        const device_graph::values_fn values = [ncols](int input, int64_t n) {
            if (input == 0) return cuda_test::random_floats((size_t) n, 29);
            std::vector<float> mask(2 * ncols, 0.0f);
            std::fill(mask.begin() + ncols, mask.end(), -INFINITY);
            return mask;
        };
        const std::vector<float> got = device_graph::floats(device_graph::run(true, softmax_node(c), values));
        for (int64_t r = 0; r < 4; ++r) {
            double sum = 0.0;
            int nans = 0;
            for (int64_t j = 0; j < ncols; ++j) {
                nans += std::isnan(got[r * ncols + j]);
                sum += got[r * ncols + j];
            }
            if (r % 2 == 1) {
                EXPECT_EQ(nans, ncols) << "row " << r;
            } else {
                EXPECT_EQ(nans, 0) << "row " << r;
                EXPECT_NEAR(sum, 1.0, 1e-5) << "row " << r;
            }
        }
    }
}

TEST(CudaSoftMaxDeathTest, TypesAreCheckedBeforeALaunch) {
    cuda_test::records r;
    ggml_tensor * f32 = ggml_new_tensor_2d(r.ctx, GGML_TYPE_F32, 64, 2);
    ggml_tensor * f16 = ggml_new_tensor_2d(r.ctx, GGML_TYPE_F16, 64, 2);
    ggml_tensor * from_f16 = ggml_soft_max(r.ctx, f16);
    EXPECT_DEATH(ggml_cuda_op_soft_max(f16, nullptr, from_f16, nullptr, nullptr, nullptr, nullptr),
                 "src0->type == GGML_TYPE_F32");
    ggml_tensor * f16_mask = ggml_soft_max_ext(r.ctx, f32, ggml_new_tensor_2d(r.ctx, GGML_TYPE_F16, 64, 1), 1.0f);
    EXPECT_DEATH(ggml_cuda_op_soft_max(f32, f16_mask->src[1], f16_mask, nullptr, nullptr, nullptr, nullptr),
                 "!src1 \\|\\| src1->type == GGML_TYPE_F32");
    // supports_op keeps such nodes on the CPU.
    EXPECT_FALSE(ggml_cuda_soft_max_supported(from_f16));
    EXPECT_FALSE(ggml_cuda_soft_max_supported(f16_mask));
    EXPECT_TRUE(ggml_cuda_soft_max_supported(ggml_soft_max_ext(r.ctx, f32, ggml_new_tensor_2d(r.ctx, GGML_TYPE_F32, 64, 1), 1.0f)));
}
