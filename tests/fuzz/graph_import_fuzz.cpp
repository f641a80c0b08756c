// libFuzzer target for graph files: every input is imported; a graph that is rebuilt is walked
// (shapes, sizes, operands), drawn, which reads the values of its small leafs, and (when its
// memory is of a test's size) computed on two threads.
//
// Built and run by tests/fuzz/build.sh (needs clang); seeds in tests/fuzz/corpus-graph.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "ggml.h"

namespace lectern_fuzz::graph_import {

int one_input(const uint8_t * data, size_t size) {
    static const std::string path = scratch_path("graph");
    if (!write_input(path, data, size)) return 0;
    ggml_context * ctx_data = nullptr;
    ggml_context * ctx_eval = nullptr;
    ggml_cgraph * g = ggml_graph_import(path.c_str(), &ctx_data, &ctx_eval);
    if (g) {
        size_t total = 0;
        for (int i = 0; i < g->n_nodes; ++i) {
            const ggml_tensor * t = g->nodes[i];
            total += ggml_nbytes(t) + size_t(ggml_n_dims(t));
            for (int j = 0; j < GGML_MAX_SRC; ++j) {
                if (t->src[j]) total += size_t(t->src[j]->type);
            }
        }
        for (int i = 0; i < g->n_leafs; ++i) total += ggml_nbytes(g->leafs[i]);
        (void) total;
        ggml_graph_dump_dot(g, nullptr, "/dev/null");
        // Computing writes every node: a file may ask for any amount of node memory, so only
        // graphs of a size a test would compute are computed.
        constexpr size_t kComputeLimit = size_t(64) << 20;
        ggml_cplan plan = ggml_graph_plan(g, 2);
        if (ggml_get_mem_size(ctx_eval) <= kComputeLimit && plan.work_size <= kComputeLimit) {
            std::vector<uint8_t> work(plan.work_size);
            plan.work_data = work.data();
            ggml_graph_compute(g, &plan);
        }
    }
    if (ctx_eval) ggml_free(ctx_eval);
    if (ctx_data) ggml_free(ctx_data);
    return 0;
}

}  // namespace lectern_fuzz::graph_import

#ifndef LECTERN_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    return lectern_fuzz::graph_import::one_input(data, size);
}
#endif
