// Graph files, the graph listing and Graphviz drawings of the v3 library (bodies shared with the
// other generations in core/tensor/graph_file.h).
#include "core/tensor/graph_file.h"
#include "otherarch/ggml_v3/policy.h"

namespace graph_file = lectern::core::tensor::graph_file;
using P = lectern::v3::periphery;

void ggml_v3_graph_export(const struct ggml_v3_cgraph * cgraph, const char * fname) {
    graph_file::graph_export<P>(cgraph, fname);
}

struct ggml_v3_cgraph * ggml_v3_graph_import(const char * fname, struct ggml_v3_context ** ctx_data,
                                             struct ggml_v3_context ** ctx_eval) {
    return graph_file::graph_import<P>(fname, ctx_data, ctx_eval);
}

void ggml_v3_graph_print(const struct ggml_v3_cgraph * cgraph) { graph_file::graph_print<P>(cgraph); }

void ggml_v3_graph_dump_dot(const struct ggml_v3_cgraph * gb, const struct ggml_v3_cgraph * gf, const char * filename) {
    graph_file::graph_dump_dot<P>(gb, gf, filename);
}
