// Graph files (a graph with its leafs' data), the graph listing and Graphviz drawings (bodies
// shared with the older generations in core/tensor/graph_file.h).
#include "core/tensor/graph_file.h"
#include "ggml/policy.h"

namespace graph_file = lectern::core::tensor::graph_file;
using P = lectern::ggml::periphery;

extern "C" {

GGML_API void ggml_graph_export(const struct ggml_cgraph * cgraph, const char * fname) {
    graph_file::graph_export<P>(cgraph, fname);
}

GGML_API struct ggml_cgraph * ggml_graph_import(const char * fname, struct ggml_context ** ctx_data,
                                                struct ggml_context ** ctx_eval) {
    return graph_file::graph_import<P>(fname, ctx_data, ctx_eval);
}

GGML_API void ggml_graph_print(const struct ggml_cgraph * cgraph) { graph_file::graph_print<P>(cgraph); }

GGML_API void ggml_graph_dump_dot(const struct ggml_cgraph * gb, const struct ggml_cgraph * gf,
                                  const char * filename) {
    graph_file::graph_dump_dot<P>(gb, gf, filename);
}

}  // extern "C"
