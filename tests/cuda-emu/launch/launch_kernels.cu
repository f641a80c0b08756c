#include "ggml-cuda/portable.cuh"

#include "cuda-emu/launch/launch_kernels.h"

namespace emu_kernels {

static __global__ void k_rotate_shared(const float * in, float * out, int n, int with_barrier) {
    GGML_CUDA_SHARED(float, buf, [1024]);
    const int t = threadIdx.x;
    const int b = blockIdx.x;
    buf[t] = in[b * n + t];
    if (with_barrier) {
        __syncthreads();
    }
    out[b * n + t] = buf[(t + 1) % n];
}

void rotate_shared(const float * in, float * out, int nblocks, int n, bool with_barrier) {
    GGML_CUDA_LAUNCH(nblocks, n, 0, nullptr, k_rotate_shared)(in, out, n, with_barrier ? 1 : 0);
}

static __global__ void k_tree_sum(const float * in, float * out, int n) {
    float * buf = ggml_cuda_dynamic_shared<float>();
    const int t = threadIdx.x;
    buf[t] = in[blockIdx.x * n + t];
    __syncthreads();
    for (int s = n / 2; s > 0; s >>= 1) {
        if (t < s) {
            buf[t] += buf[t + s];
        }
        __syncthreads();
    }
    if (t == 0) {
        out[blockIdx.x] = buf[0];
    }
}

void tree_sum(const float * in, float * out, int nblocks, int n) {
    GGML_CUDA_LAUNCH(nblocks, n, n * sizeof(float), nullptr, k_tree_sum)(in, out, n);
}

static __global__ void k_shuffle(const int * in, int * out, int kind, int param, int width) {
    const int t = threadIdx.x;
    const int v = in[t];
    int r = 0;
    switch (kind) {
        case 0: r = __shfl_sync(0xffffffff, v, param, width); break;
        case 1: r = __shfl_up_sync(0xffffffff, v, param, width); break;
        case 2: r = __shfl_down_sync(0xffffffff, v, param, width); break;
        default: r = __shfl_xor_sync(0xffffffff, v, param, width); break;
    }
    out[t] = r;
}

void shuffle(const int * in, int * out, int n, int kind, int param, int width) {
    GGML_CUDA_LAUNCH(1, n, 0, nullptr, k_shuffle)(in, out, kind, param, width);
}

static __global__ void k_vote(const int * pred, unsigned * out) {
    const int t = threadIdx.x;
    const unsigned ballot = __ballot_sync(0xffffffff, pred[t]);
    const int any = __any_sync(0xffffffff, pred[t]);
    const int all = __all_sync(0xffffffff, pred[t]);
    out[3 * t + 0] = ballot;
    out[3 * t + 1] = any;
    out[3 * t + 2] = all;
}

void vote(const int * pred, unsigned * out) { GGML_CUDA_LAUNCH(1, 32, 0, nullptr, k_vote)(pred, out); }

static __global__ void k_shuffle_with_mask(unsigned mask, int lanes, int distance, int * sink) {
    const int t = threadIdx.x;
    if ((t % 32) < lanes) {
        sink[t] = __shfl_xor_sync(mask, t, distance, 32);
    }
}

void shuffle_mask_without_caller() {
    static int sink[64];
    GGML_CUDA_LAUNCH(1, 32, 0, nullptr, k_shuffle_with_mask)(0xffffu, 32, 1, sink);
}

void shuffle_partner_outside_mask() {
    static int sink[64];
    GGML_CUDA_LAUNCH(1, 32, 0, nullptr, k_shuffle_with_mask)(0xffffu, 16, 16, sink);
}

void shuffle_full_mask_in_partial_warp() {
    static int sink[64];
    GGML_CUDA_LAUNCH(1, 48, 0, nullptr, k_shuffle_with_mask)(0xffffffffu, 32, 1, sink);
}

static __global__ void k_barrier_after_return(int * sink) {
    if (threadIdx.x >= 16) {
        return;
    }
    __syncthreads();
    sink[threadIdx.x] = 1;
}

void barrier_after_return() {
    static int sink[32];
    GGML_CUDA_LAUNCH(1, 32, 0, nullptr, k_barrier_after_return)(sink);
}

static __global__ void k_barrier_against_shuffle(int * sink) {
    const int t = threadIdx.x;
    if (t == 0) {
        __syncthreads();
    } else {
        sink[t] = __shfl_xor_sync(0xffffffff, t, 1, 32);
    }
}

void barrier_against_shuffle() {
    static int sink[32];
    GGML_CUDA_LAUNCH(1, 32, 0, nullptr, k_barrier_against_shuffle)(sink);
}

static __global__ void k_warp_reductions(const float * in, float * sum, float * max, float * sum2x, float * sum2y) {
    const int t = threadIdx.x;
    const float x = in[t];
    const float s = warp_reduce_sum(x);
    const float m = warp_reduce_max(x);
    const float2 s2 = warp_reduce_sum(make_float2(x, 2.0f * x));
    if (t % 32 == 0) {
        sum[t / 32] = s;
        max[t / 32] = m;
        sum2x[t / 32] = s2.x;
        sum2y[t / 32] = s2.y;
    }
}

void warp_reductions(const float * in, float * sum, float * max, float * sum2x, float * sum2y, int n) {
    GGML_CUDA_LAUNCH(1, n, 0, nullptr, k_warp_reductions)(in, sum, max, sum2x, sum2y);
}

static __global__ void k_dp4a(const int * a, const int * b, const int * c, int * out, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        out[i] = ggml_cuda_dp4a(a[i], b[i], c[i]);
    }
}

void dp4a(const int * a, const int * b, const int * c, int * out, int n) {
    GGML_CUDA_LAUNCH((n + 63) / 64, 64, 0, nullptr, k_dp4a)(a, b, c, out, n);
}

static __global__ void k_poisoned_read_static(float * out, int n) {
    GGML_CUDA_SHARED(float, buf, [256]);
    const int t = threadIdx.x;
    if (blockIdx.x == 0 && t < n / 2) {
        buf[t] = 1.0f;
    }
    __syncthreads();
    out[blockIdx.x * n + t] = buf[t];
}

static __global__ void k_poisoned_read_dynamic(float * out, int n) {
    float * buf = ggml_cuda_dynamic_shared<float>();
    const int t = threadIdx.x;
    if (blockIdx.x == 0 && t < n / 2) {
        buf[t] = 1.0f;
    }
    __syncthreads();
    out[blockIdx.x * n + t] = buf[t];
}

void poisoned_read(float * out, int nblocks, int n, bool dynamic) {
    if (dynamic) {
        GGML_CUDA_LAUNCH(nblocks, n, n * sizeof(float), nullptr, k_poisoned_read_dynamic)(out, n);
    } else {
        GGML_CUDA_LAUNCH(nblocks, n, 0, nullptr, k_poisoned_read_static)(out, n);
    }
}

#if GGML_CUDA_EMULATED
// The device compiler refuses this at build time; the emulator stops at run time.
static __global__ void k_too_much_shared(float * out) {
    GGML_CUDA_SHARED(float, a, [8192]);
    GGML_CUDA_SHARED(float, b, [8192]);
    a[threadIdx.x] = 1.0f;
    b[threadIdx.x] = 2.0f;
    out[threadIdx.x] = a[threadIdx.x] + b[threadIdx.x];
}

void too_much_shared() {
    static float sink[32];
    GGML_CUDA_LAUNCH(1, 32, 0, nullptr, k_too_much_shared)(sink);
}

static __global__ void k_shared_overrun(float * out) {
    GGML_CUDA_SHARED(float, buf, [32]);
    buf[threadIdx.x] = 1.0f;
    __syncthreads();
    // Thread 31 reads past the array; through a pointer, so that the undefined-behaviour checker's
    // static bounds check does not stop the read before the address checker sees it.
    const float * p = buf;
    out[threadIdx.x] = p[threadIdx.x + 1];
}

void shared_overrun() {
    static float sink[32];
    GGML_CUDA_LAUNCH(1, 32, 0, nullptr, k_shared_overrun)(sink);
}
#else
void too_much_shared() {}
void shared_overrun() {}
#endif

static __global__ void k_arithmetic(const float * in, float * out) {
    out[0] = in[0] * in[1];
    out[1] = in[2] + 0.0f;
}

void arithmetic(const float * in, float * out) { GGML_CUDA_LAUNCH(1, 1, 0, nullptr, k_arithmetic)(in, out); }

static __global__ void k_fast_math(const float * in, float * out, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) {
        return;
    }
    const float x = in[i];
    float * o = out + 8 * i;
    o[0] = __expf(x);
    o[1] = __logf(x);
    o[2] = __sinf(x);
    o[3] = __cosf(x);
    o[4] = __fdividef(x, 3.0f);
    o[5] = rsqrtf(x);
    o[6] = __saturatef(x);
    o[7] = __powf(x, 1.5f);
}

void fast_math(const float * in, float * out, int n) {
    GGML_CUDA_LAUNCH((n + 31) / 32, 32, 0, nullptr, k_fast_math)(in, out, n);
}

static __global__ void k_code_arch(int * out) { *out = GGML_CUDA_ARCH; }

void code_arch(int * out) { GGML_CUDA_LAUNCH(1, 1, 0, nullptr, k_code_arch)(out); }

static __global__ void k_order(int * out, int * counters, int n) {
    const int b = blockIdx.x;
    const int t = threadIdx.x;
    out[(b * 2 + 0) * n + t] = atomicAdd(&counters[2 * b + 0], 1);
    __syncthreads();
    out[(b * 2 + 1) * n + t] = atomicAdd(&counters[2 * b + 1], 1);
}

void order(int * out, int nblocks, int n) {
    int * counters = new int[2 * nblocks]();
    GGML_CUDA_LAUNCH(nblocks, n, 0, nullptr, k_order)(out, counters, n);
    delete[] counters;
}

static __global__ void k_coordinates(unsigned * out) {
    const unsigned nthreads = blockDim.x * blockDim.y * blockDim.z;
    const unsigned tl = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    const unsigned bl = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
    unsigned * o = out + 7 * (bl * nthreads + tl);
    o[0] = threadIdx.x;
    o[1] = threadIdx.y;
    o[2] = threadIdx.z;
    o[3] = blockIdx.x;
    o[4] = blockIdx.y;
    o[5] = blockIdx.z;
    o[6] = blockDim.x * 1000000u + gridDim.x;
}

void coordinates(unsigned * out, const geometry & g) {
    const dim3 grid(g.grid[0], g.grid[1], g.grid[2]);
    const dim3 block(g.block[0], g.block[1], g.block[2]);
    GGML_CUDA_LAUNCH(grid, block, 0, nullptr, k_coordinates)(out);
}

static __global__ void k_count_threads(unsigned * counter) { atomicAdd(counter, 1u); }

void count_threads(unsigned * counter, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by, unsigned bz,
                   unsigned shared_bytes) {
    GGML_CUDA_LAUNCH(dim3(gx, gy, gz), dim3(bx, by, bz), shared_bytes, nullptr, k_count_threads)(counter);
}

// Two warps reduce a value each into a slot, thread 0 adds the slots, then every warp reduces a
// second value into the same slots: without the barrier before the second round a warp that
// runs ahead overwrites its slot before thread 0 has read it. The slots are shared memory
// (shared true) or global memory (slots).
template <bool shared>
static __global__ void k_slot_reuse(const float * in, float * out, float * slots, int with_barrier) {
    GGML_CUDA_SHARED(float, s_slots, [2]);
    float * slot = shared ? s_slots : slots;
    const int t = threadIdx.x;
    const int warp = t / WARP_SIZE;
    float v = warp_reduce_sum(in[t]);
    if (t % WARP_SIZE == 0) {
        slot[warp] = v;
    }
    __syncthreads();
    if (t == 0) {
        out[0] = slot[0] + slot[1];
    }
    if (with_barrier) {
        __syncthreads();
    }
    v = warp_reduce_sum(2.0f * in[t]);
    if (t % WARP_SIZE == 0) {
        slot[warp] = v;
    }
    __syncthreads();
    if (t == 0) {
        out[1] = slot[0] + slot[1];
    }
}

void slot_reuse(const float * in, float * out, bool shared, bool with_barrier) {
    static float slots[2];
    if (shared) {
        GGML_CUDA_LAUNCH(1, 64, 0, nullptr, k_slot_reuse<true>)(in, out, slots, with_barrier ? 1 : 0);
    } else {
        GGML_CUDA_LAUNCH(1, 64, 0, nullptr, k_slot_reuse<false>)(in, out, slots, with_barrier ? 1 : 0);
    }
}

static __global__ void k_tickets(int * out, int * counter) {
    const int t = threadIdx.x;
    out[2 * t + 0] = atomicAdd(counter, 1);
    const int v = __shfl_xor_sync(0xffffffff, t, 1, 32);
    out[2 * t + 1] = atomicAdd(counter, 1) + 0 * v;
}

void tickets(int * out, int n) {
    int counter = 0;
    GGML_CUDA_LAUNCH(1, n, 0, nullptr, k_tickets)(out, &counter);
}

static __global__ void k_dynamic_sum(const float * in, float * out, int n) {
    float * buf = ggml_cuda_dynamic_shared<float>();
    const int t = threadIdx.x;
    buf[t] = in[t];
    __syncthreads();
    if (t == 0) {
        float sum = 0.0f;
        for (int i = 0; i < n; ++i) {
            sum += buf[i];
        }
        out[0] = sum;
    }
}

void dynamic_sum(const float * in, float * out, int n, unsigned shared_bytes) {
    GGML_CUDA_LAUNCH(1, n, shared_bytes, nullptr, k_dynamic_sum)(in, out, n);
}

static __global__ void k_copy_rows(const float * in, float * out, int n, int extra) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n + extra) {
        out[i] = in[i];
    }
}

void copy_rows(const float * in, float * out, int n, int extra) {
    GGML_CUDA_LAUNCH((n + extra + 31) / 32, 32, 0, nullptr, k_copy_rows)(in, out, n, extra);
}

static __global__ void k_word_load(const unsigned char * bytes, int offset, int * out) {
    const int * w = reinterpret_cast<const int *>(bytes + offset);
    out[threadIdx.x] = w[threadIdx.x];
}

void word_load(const unsigned char * bytes, int offset, int * out) {
    GGML_CUDA_LAUNCH(1, 4, 0, nullptr, k_word_load)(bytes, offset, out);
}

template <int nwarps>
static __global__ void __launch_bounds__(nwarps * WARP_SIZE, 1) k_bounded(unsigned * counter) {
    atomicAdd(counter, 1u);
}

bool bounded(unsigned * counter, unsigned block) {
    GGML_CUDA_LAUNCH(1, block, 0, nullptr, k_bounded<4>)(counter);
#if GGML_CUDA_EMULATED
    return cuda_emu::take_launch_refusal() == cuda_emu::launch_refusal::none;
#else
    return cudaGetLastError() == cudaSuccess;
#endif
}

}  // namespace emu_kernels
