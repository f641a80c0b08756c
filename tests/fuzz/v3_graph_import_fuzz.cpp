// libFuzzer target for v3 graph files: every input is imported; a graph that is rebuilt is
// walked (shapes, sizes, operands), drawn, and (when its memory is of a test's size) computed on
// two threads.
//
// Built and run by tests/fuzz/build.sh (needs clang); seeds in tests/fuzz/corpus-v3-graph.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "ggml_v3.h"

namespace lectern_fuzz::v3_graph_import {

int one_input(const uint8_t * data, size_t size) {
    static const std::string path = scratch_path("v3graph");
    if (!write_input(path, data, size)) return 0;
    ggml_v3_context * ctx_data = nullptr;
    ggml_v3_context * ctx_eval = nullptr;
    ggml_v3_cgraph * g = ggml_v3_graph_import(path.c_str(), &ctx_data, &ctx_eval);
    if (g) {
        size_t total = 0;
        for (int i = 0; i < g->n_nodes; ++i) {
            const ggml_v3_tensor * t = g->nodes[i];
            total += ggml_v3_nbytes(t) + size_t(ggml_v3_n_dims(t));
            for (int j = 0; j < GGML_V3_MAX_SRC; ++j) {
                if (t->src[j]) total += size_t(t->src[j]->type);
            }
        }
        (void) total;
        ggml_v3_graph_dump_dot(g, nullptr, "/dev/null");
        // Computing writes every node: a file may ask for any amount of node memory, so only
        // graphs of a size a test would compute are computed.
        constexpr size_t kComputeLimit = size_t(64) << 20;
        ggml_v3_cplan plan = ggml_v3_graph_plan(g, 2);
        if (ggml_v3_get_mem_size(ctx_eval) <= kComputeLimit && plan.work_size <= kComputeLimit) {
            std::vector<uint8_t> work(plan.work_size);
            plan.work_data = work.data();
            ggml_v3_graph_compute(g, &plan);
        }
    }
    if (ctx_eval) ggml_v3_free(ctx_eval);
    if (ctx_data) ggml_v3_free(ctx_data);
    return 0;
}

}  // namespace lectern_fuzz::v3_graph_import

#ifndef LECTERN_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    return lectern_fuzz::v3_graph_import::one_input(data, size);
}
#endif
