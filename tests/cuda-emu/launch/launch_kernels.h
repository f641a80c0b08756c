// Host entries of the emulator's test kernels. The kernels are written in the portable device
// language, so the same file also builds with nvcc (a compile check of the portability header).
#pragma once

#include <cstdint>

namespace emu_kernels {

struct geometry {
    unsigned grid[3], block[3];
    unsigned nthreads;  // threads per block
};

// out[b * n + t] = the value thread (t + 1) % n of block b wrote into shared memory; with_barrier
// false leaves out the barrier between the write and the read.
void rotate_shared(const float * in, float * out, int nblocks, int n, bool with_barrier);
// out[b] = the sum of in[b * n ...] through a shared-memory tree with a barrier per level (n a
// power of two).
void tree_sum(const float * in, float * out, int nblocks, int n);
// One shuffle per thread of a block of n threads: out[t] = the shuffled in value. kind: 0 index,
// 1 up, 2 down, 3 xor.
void shuffle(const int * in, int * out, int n, int kind, int param, int width);
// __ballot_sync, __any_sync, __all_sync of pred[t] over one full warp: out[t] = the three results.
void vote(const int * pred, unsigned * out);
// A shuffle whose mask leaves out the calling lane (lanes 16 to 31 call with mask 0xffff).
void shuffle_mask_without_caller();
// Lanes 0 to 15 exchange over distance 16 with mask 0xffff: each reads a lane outside the mask.
void shuffle_partner_outside_mask();
// A block of 48 threads: its second warp (16 lanes) shuffles with a full mask.
void shuffle_full_mask_in_partial_warp();
// Threads 16 to 31 return; the others wait at a barrier.
void barrier_after_return();
// Lane 0 waits at a barrier while lanes 1 to 31 wait in a full-warp shuffle.
void barrier_against_shuffle();
// out[w] for each warp of a block of n threads: warp_reduce_sum and warp_reduce_max of in, and
// the float2 sum of (in, 2 in).
void warp_reductions(const float * in, float * sum, float * max, float * sum2x, float * sum2y, int n);
void dp4a(const int * a, const int * b, const int * c, int * out, int n);
// Block b writes shared slots [0, n / 2) only when b is 0, synchronises, and reads all n slots:
// out[b * n + t]. dynamic: the slots are dynamic shared memory.
void poisoned_read(float * out, int nblocks, int n, bool dynamic);
// Two static arrays of 8192 floats each: 64 KiB, more than a block has (emulated builds only).
void too_much_shared();
// A block of 32 threads reads one float past its 32-float shared array (emulated builds only).
void shared_overrun();
// out[0] = in[0] * in[1], out[1] = in[2] + 0, in the kernel's arithmetic.
void arithmetic(const float * in, float * out);
// out[8 * i + k]: __expf, __logf, __sinf, __cosf, __fdividef(x, 3), rsqrtf, __saturatef, __powf(x, 1.5).
void fast_math(const float * in, float * out, int n);
// *out = GGML_CUDA_ARCH as the kernel sees it.
void code_arch(int * out);
// Per thread of block b, the order in which threads passed two points: before and after a
// barrier. out[(b * 2 + phase) * n + t].
void order(int * out, int nblocks, int n);
// Every thread writes its coordinates: out[7 * (block linear * nthreads + thread linear) + ...] =
// threadIdx x, y, z, blockIdx x, y, z, and blockDim.x * 1000000 + gridDim.x.
void coordinates(unsigned * out, const geometry & g);
// Every thread adds 1 to *counter.
void count_threads(unsigned * counter, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by, unsigned bz,
                   unsigned shared_bytes);

// Two warps of a block reduce into two slots that thread 0 adds, twice over the same slots:
// out[0] = sum of in[0..64), out[1] = twice that. with_barrier false leaves out the barrier
// between thread 0's read and the second round's writes. shared: the slots are shared memory,
// else global memory.
void slot_reuse(const float * in, float * out, bool shared, bool with_barrier);
// Every thread of a block of n takes a ticket from one counter, does a full-warp shuffle, and takes
// another: out[2 t], out[2 t + 1].
void tickets(int * out, int n);
// One block of n threads copies in to dynamic shared memory of shared_bytes and thread 0 sums the
// n values into out[0].
void dynamic_sum(const float * in, float * out, int n, unsigned shared_bytes);
// out[i] = in[i] for i < n + extra (extra > 0 reads past an n-float allocation).
void copy_rows(const float * in, float * out, int n, int extra);
// Four threads: out[t] = the 32-bit word at bytes + offset + 4 t, through an int pointer.
void word_load(const unsigned char * bytes, int offset, int * out);

// A kernel declared with launch bounds of 128 threads adds 1 to *counter per thread, launched with
// one block of block threads; false when the launch is refused.
bool bounded(unsigned * counter, unsigned block);

}  // namespace emu_kernels
