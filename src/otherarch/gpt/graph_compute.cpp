/*
 * Plans a graph, lends the plan one shared work buffer when it needs memory, computes it and
 * returns the library's status.
 */
#include "otherarch/gpt/graph_compute.h"

std::vector<uint8_t> graph_work_buffer;

int qmth_graph_compute_helper(struct ggml_v3_cgraph * graph, int n_threads) {
    struct ggml_v3_cplan plan = ggml_v3_graph_plan(graph, n_threads);
    if (plan.work_size > 0) {
        graph_work_buffer.resize(plan.work_size);  // a smaller plan keeps the storage
        plan.work_data = graph_work_buffer.data();
    }
    return ggml_v3_graph_compute(graph, &plan);
}
