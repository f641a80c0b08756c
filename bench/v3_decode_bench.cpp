// A decode step (one token through a stack of llama layers over q4_0 weights far larger than the
// caches) computed by the v3 executor and by the current one, on the same weights and threads, in
// the same run: the figure is the ratio of their speeds.
//
//   v3_decode_bench [threads] [layers] [steps]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "ggml.h"
#include "ggml_v3.h"

namespace {

// Builds one llama-style decode step twice, through the current ggml API and through the v3 one,
// and times both. Model is a single template over an operations struct, so the two graphs have the
// same shape by construction. Store hands both models the same weight and cache bytes in creation
// order, so it has to outlive them and both need the same layer count. main computes each graph
// once and compares the outputs, then times alternating steps and prints the medians and their
// ratio. The exit code reflects the comparison, not the speed.
constexpr int64_t kEmbd = 2048, kFF = 5504, kHead = 16, kHeadDim = kEmbd / kHead, kPast = 64;

// The constructors of one generation under one name (see the differential test).
struct CurOps {
    using context = ggml_context;
    using tensor = ggml_tensor;
    using graph = ggml_cgraph;
// Each W(name) becomes a static template that passes its arguments by value to the ggml function
// of that name and returns its type through auto. Model can then write O::mul_mat for either
// generation.
#define W(fn) \
    template <typename... A> \
    static auto fn(A... a) { return ggml_##fn(a...); }
    W(rms_norm) W(mul) W(mul_mat) W(reshape_3d) W(rope) W(view_1d) W(view_3d) W(cpy) W(permute) W(scale)
    W(diag_mask_inf) W(soft_max) W(new_tensor_1d) W(silu) W(add) W(build_forward_expand) W(new_graph_custom)
#undef W
    static tensor * tensor2(context * c, bool q4, int64_t a, int64_t b) {
        return ggml_new_tensor_2d(c, q4 ? GGML_TYPE_Q4_0 : GGML_TYPE_F32, a, b);
    }
    static tensor * tensor3(context * c, int64_t a, int64_t b, int64_t d) {
        return ggml_new_tensor_3d(c, GGML_TYPE_F32, a, b, d);
    }
    static tensor * f32_1d(context * c, int64_t n) { return ggml_new_tensor_1d(c, GGML_TYPE_F32, n); }
    static tensor * i32_1d(context * c, int64_t n) { return ggml_new_tensor_1d(c, GGML_TYPE_I32, n); }
    static context * init(size_t mem, bool no_alloc) { return ggml_init({mem, nullptr, no_alloc}); }
    static void free(context * c) { ggml_free(c); }
    static size_t nbytes(const tensor * t) { return ggml_nbytes(t); }
    // The plan is made anew on every call, so planning counts towards the timed step. The work
    // buffer belongs to the caller and keeps its size between calls, so only the warm-up has to
    // grow it.
    static void compute(graph * gf, int n_threads, std::vector<uint8_t> & work) {
        ggml_cplan plan = ggml_graph_plan(gf, n_threads);
        work.resize(plan.work_size);
        plan.work_data = work.data();
        ggml_graph_compute(gf, &plan);
    }
};

struct V3Ops {
    using context = ggml_v3_context;
    using tensor = ggml_v3_tensor;
    using graph = ggml_v3_cgraph;
// Same list with the ggml_v3_ prefix. An operation added to one struct has to be added to the
// other, or Model compiles for one generation only.
#define W(fn) \
    template <typename... A> \
    static auto fn(A... a) { return ggml_v3_##fn(a...); }
    W(rms_norm) W(mul) W(mul_mat) W(reshape_3d) W(rope) W(view_1d) W(view_3d) W(cpy) W(permute) W(scale)
    W(diag_mask_inf) W(soft_max) W(new_tensor_1d) W(silu) W(add) W(build_forward_expand) W(new_graph_custom)
#undef W
    static tensor * tensor2(context * c, bool q4, int64_t a, int64_t b) {
        return ggml_v3_new_tensor_2d(c, q4 ? GGML_V3_TYPE_Q4_0 : GGML_V3_TYPE_F32, a, b);
    }
    static tensor * tensor3(context * c, int64_t a, int64_t b, int64_t d) {
        return ggml_v3_new_tensor_3d(c, GGML_V3_TYPE_F32, a, b, d);
    }
    static tensor * f32_1d(context * c, int64_t n) { return ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_F32, n); }
    static tensor * i32_1d(context * c, int64_t n) { return ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_I32, n); }
    static context * init(size_t mem, bool no_alloc) { return ggml_v3_init({mem, nullptr, no_alloc}); }
    static void free(context * c) { ggml_v3_free(c); }
    static size_t nbytes(const tensor * t) { return ggml_v3_nbytes(t); }
    static void compute(graph * gf, int n_threads, std::vector<uint8_t> & work) {
        ggml_v3_cplan plan = ggml_v3_graph_plan(gf, n_threads);
        work.resize(plan.work_size);
        plan.work_data = work.data();
        ggml_v3_graph_compute(gf, &plan);
    }
};

// The bytes every tensor of the model starts from, shared by both generations' tensors: the
// i-th tensor created takes the i-th buffer.
struct Store {
    std::vector<std::vector<uint8_t>> bufs;
    // Index of the buffer the next take returns. Model rewinds it to 0, so the first model fills
    // the store and the second walks through it again.
    size_t next = 0;
    std::mt19937 rng{1234};

    // A size and kind matter only when the buffer is first created; later passes get the existing
    // bytes unchecked, so the sequence of requests must be identical. Growing bufs moves the inner
    // vectors but not their heap storage, so pointers already handed out stay valid.
    void * take(size_t size, bool q4) {
        if (next == bufs.size()) {
            std::vector<uint8_t> b(size);
            for (auto & x : b) x = static_cast<uint8_t>(rng());
            if (q4) {
                // Blocks of 18 bytes: a sane scale, random nibbles.
                const uint16_t d = ggml_fp32_to_fp16(0.002f);
                // Two bytes of half-float scale, then 16 bytes holding 32 nibbles. Left random, a
                // scale could be infinity or NaN.
                for (size_t o = 0; o + 18 <= size; o += 18) std::memcpy(&b[o], &d, 2);
            } else {
                float * f = reinterpret_cast<float *>(b.data());
                // Values run from -1.0 to 0.999 in steps of 0.001.
                for (size_t i = 0; i < size / 4; ++i) f[i] = static_cast<float>(rng() % 2000) / 1000.0f - 1.0f;
            }
            bufs.push_back(std::move(b));
        }
        return bufs[next++].data();
    }
};

template <typename O>
struct Model {
    typename O::context * wctx;  // tensors over the shared bytes
    typename O::context * gctx;  // graph nodes
    typename O::graph * gf;
    std::vector<uint8_t> work;

    Model(Store & store, int n_layer) {
        store.next = 0;
        // no_alloc is true here: these tensors carry only metadata, and their data pointers are
        // set to the store's buffers.
        wctx = O::init(size_t(4) << 20, true);
        // Node results live in this pool, so it limits the layer count: Vc alone takes 65 * 128 *
        // 16 * 4 = 532,480 bytes per layer.
        gctx = O::init(size_t(64) << 20, false);
        auto weight = [&](bool q4, int64_t a, int64_t b) {
            auto * t = O::tensor2(wctx, q4, a, b);
            t->data = store.take(O::nbytes(t), q4);
            return t;
        };
        auto * inp = weight(false, kEmbd, 1);
        auto * pos = O::i32_1d(wctx, 1);
        // take fills the four bytes as a float; the next line overwrites them with position 64,
        // the first one after the cached tokens.
        pos->data = store.take(4, false);
        *static_cast<int32_t *>(pos->data) = static_cast<int32_t>(kPast);
        gf = O::new_graph_custom(gctx, 4096, false);
        auto * cur = inp;
        for (int il = 0; il < n_layer; ++il) {
            auto * attn_norm = weight(false, kEmbd, 1);
            auto * wq = weight(true, kEmbd, kEmbd);
            auto * wk = weight(true, kEmbd, kEmbd);
            auto * wv = weight(true, kEmbd, kEmbd);
            auto * wo = weight(true, kEmbd, kEmbd);
            auto * ffn_norm = weight(false, kEmbd, 1);
            auto * w1 = weight(true, kEmbd, kFF);
            // Its rows are kFF long, so kFF has to be a multiple of the 32-value q4_0 block: 5504
            // / 32 = 172 blocks.
            auto * w2 = weight(true, kFF, kEmbd);
            auto * w3 = weight(true, kEmbd, kFF);
            // Rows 0 to 63 stand for the past tokens; row 64 is rewritten with the same values on
            // every step, so repeated steps do equal work.
            auto * kc = weight(false, kEmbd, kPast + 1);
            auto * vc = weight(false, kEmbd, kPast + 1);

            auto * x = O::mul(gctx, O::rms_norm(gctx, cur, 1e-6f), attn_norm);
            auto * q = O::rope(gctx, O::reshape_3d(gctx, O::mul_mat(gctx, wq, x), kHeadDim, kHead, 1), pos,
                               (int)kHeadDim, 0, 0);
            auto * k = O::rope(gctx, O::reshape_3d(gctx, O::mul_mat(gctx, wk, x), kHeadDim, kHead, 1), pos,
                               (int)kHeadDim, 0, 0);
            auto * v = O::mul_mat(gctx, wv, x);
            const size_t row = kEmbd * sizeof(float);
            // The views below read kc and vc directly and have no graph edge to these copies.
            // Expanding the copies first puts them in the graph, and ahead of the reads.
            O::build_forward_expand(gf, O::cpy(gctx, k, O::view_1d(gctx, kc, kEmbd, kPast * row)));
            O::build_forward_expand(gf, O::cpy(gctx, v, O::view_1d(gctx, vc, kEmbd, kPast * row)));
            // Scores over the cached keys of every head, soft-max, then the values.
            auto * K = O::permute(gctx, O::view_3d(gctx, kc, kHeadDim, kHead, kPast + 1, kHeadDim * 4, row, 0), 0, 2,
                                  1, 3);
            auto * Q = O::permute(gctx, q, 0, 2, 1, 3);
            // K is 128 x 65 x 16 and Q is 128 x 1 x 16, giving 65 scores per head. With 64 past
            // positions the mask leaves all 65 of the single row untouched.
            auto * kq = O::soft_max(gctx, O::diag_mask_inf(gctx, O::scale(gctx, O::mul_mat(gctx, K, Q), 0.088f),
                                                           (int)kPast));
            auto * V = O::permute(gctx, O::view_3d(gctx, vc, kHeadDim, kHead, kPast + 1, kHeadDim * 4, row, 0), 1, 2,
                                  0, 3);
            // The permuted values have their stride order swapped, which mul_mat does not accept
            // in its first operand; the copy lays them out as 65 x 128 x 16.
            auto * Vc = O::cpy(gctx, V, O::tensor3(gctx, kPast + 1, kHeadDim, kHead));
            auto * kqv = O::permute(gctx, O::mul_mat(gctx, Vc, kq), 0, 2, 1, 3);
            auto * merged = O::cpy(gctx, kqv, O::tensor2(gctx, false, kEmbd, 1));
            auto * sa = O::add(gctx, O::mul_mat(gctx, wo, merged), cur);
            auto * y = O::mul(gctx, O::rms_norm(gctx, sa, 1e-6f), ffn_norm);
            auto * h = O::mul(gctx, O::silu(gctx, O::mul_mat(gctx, w1, y)), O::mul_mat(gctx, w3, y));
            cur = O::add(gctx, O::mul_mat(gctx, w2, h), sa);
        }
        O::build_forward_expand(gf, cur);
        out = cur;
    }
    ~Model() {
        O::free(gctx);
        O::free(wctx);
    }
    typename O::tensor * out;
};

double seconds_of(const std::function<void()> & fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char ** argv) {
    // hardware_concurrency may return 0, hence the floor of one thread.
    const int n_threads = argc > 1 ? std::atoi(argv[1]) : std::max(1u, std::thread::hardware_concurrency() / 2);
    const int n_layer = argc > 2 ? std::atoi(argv[2]) : 8;
    const int steps = argc > 3 ? std::atoi(argv[3]) : 40;

    Store store;
    Model<CurOps> cur(store, n_layer);
    Model<V3Ops> v3(store, n_layer);
    // Sums every buffer, the caches, norms and position included: about 225 MiB for 8 layers.
    double weights = 0;
    for (const auto & b : store.bufs) weights += static_cast<double>(b.size());

    // Warm-up, and the same bytes from both.
    CurOps::compute(cur.gf, n_threads, cur.work);
    V3Ops::compute(v3.gf, n_threads, v3.work);
    // A bitwise comparison: a difference in the last bit of one float already counts as DIFFER.
    const bool same = std::memcmp(cur.out->data, v3.out->data, kEmbd * sizeof(float)) == 0;

    // Steps interleaved, so both see the same machine; the median of each.
    std::vector<double> tc, tv;
    for (int s = 0; s < steps; ++s) {
        tc.push_back(seconds_of([&] { CurOps::compute(cur.gf, n_threads, cur.work); }));
        tv.push_back(seconds_of([&] { V3Ops::compute(v3.gf, n_threads, v3.work); }));
    }
    std::sort(tc.begin(), tc.end());
    std::sort(tv.begin(), tv.end());
    // For an even count this is the upper middle sample: index 20 of 40.
    const double mc = tc[tc.size() / 2], mv = tv[tv.size() / 2];
    std::printf("decode step, %d layers, %.0f MiB of weights, %d threads, %d nodes\n", n_layer, weights / (1 << 20),
                n_threads, v3.gf->n_nodes);
    std::printf("  current executor: %8.3f ms  (%.1f GB/s of weights)\n", mc * 1e3, weights / mc / 1e9);
    std::printf("  v3 executor:      %8.3f ms  (%.1f GB/s of weights)\n", mv * 1e3, weights / mv / 1e9);
    // Time ratio inverted into speed: 10 ms current against 8 ms v3 prints 1.250, so above 1 means
    // v3 is faster.
    std::printf("  v3 / current speed: %.3f   results %s\n", mc / mv, same ? "equal" : "DIFFER");
    return same ? 0 : 1;
}
