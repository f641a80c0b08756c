// What the constructor and graph tables need of each generation beyond generations.h: named
// tensors of any type, trainable parameters, the creation order of a context, and the graph
// functions, so that one row of a table runs for both.
#pragma once

#include <array>
#include <string>

#include "generations/generations.h"

struct CurrentOps : CurrentGen {
    using cgraph = ggml_cgraph;
    static constexpr const char * assert_prefix = "GGML_ASSERT";
    static constexpr const char * assert_file = "ggml";

    static tensor * named(context * c, int type, std::array<int64_t, 4> ne, const char * name) {
        return ggml_set_name(ggml_new_tensor(c, (ggml_type)type, 4, ne.data()), name);
    }
    static void param(context * c, tensor * t) { ggml_set_param(c, t); }
    static tensor * next(context * c, tensor * t) { return ggml_get_next_tensor(c, t); }
    static bool same_shape(const tensor * a, const tensor * b) { return ggml_are_same_shape(a, b); }
    static std::string spelled(const std::string & cond) { return cond; }

    // graphs
    static tensor * add(context * c, tensor * a, tensor * b) { return ggml_add(c, a, b); }
    static tensor * mul(context * c, tensor * a, tensor * b) { return ggml_mul(c, a, b); }
    static size_t hash_size(size_t n) { return ggml_hash_size(n); }
    static size_t graph_overhead() { return ggml_graph_overhead(); }
    static size_t graph_overhead_custom(size_t n, bool grads) { return ggml_graph_overhead_custom(n, grads); }
    static cgraph * new_graph(context * c) { return ggml_new_graph(c); }
    static cgraph * new_graph_custom(context * c, size_t n, bool grads) { return ggml_new_graph_custom(c, n, grads); }
    static void expand(cgraph * g, tensor * t) { ggml_build_forward_expand(g, t); }
    static cgraph graph_view(cgraph * g, int i0, int i1) { return ggml_graph_view(g, i0, i1); }
    static void graph_cpy(cgraph * src, cgraph * dst) { ggml_graph_cpy(src, dst); }
    static cgraph * graph_dup(context * c, cgraph * g) { return ggml_graph_dup(c, g); }
    static void graph_reset(cgraph * g) { ggml_graph_reset(g); }
    static void graph_clear(cgraph * g) { ggml_graph_clear(g); }
    static tensor * get_tensor(cgraph * g, const char * name) { return ggml_graph_get_tensor(g, name); }
    static bool hash_contains(cgraph * g, tensor * t) { return ggml_hash_contains(g->visited_hash_table, t); }
    static void set_f32(tensor * t, float v) { ggml_set_f32(t, v); }
    static float get_f32(tensor * t, int i) { return ggml_get_f32_1d(t, i); }
    static const void * first_object(context * c) { return ggml_get_mem_buffer(c); }
    static void set_name_of(tensor * t, const char * name) { ggml_set_name(t, name); }
};

struct V3Ops : V3Gen {
    using cgraph = ggml_v3_cgraph;
    static constexpr const char * assert_prefix = "GGML_V3_ASSERT";
    static constexpr const char * assert_file = "otherarch/ggml_v3.c";

    static tensor * named(context * c, int type, std::array<int64_t, 4> ne, const char * name) {
        return ggml_v3_set_name(ggml_v3_new_tensor(c, (ggml_v3_type)type, 4, ne.data()), name);
    }
    static void param(context * c, tensor * t) { ggml_v3_set_param(c, t); }
    static tensor * next(context * c, tensor * t) { return ggml_v3_get_next_tensor(c, t); }
    static bool same_shape(const tensor * a, const tensor * b) { return ggml_v3_are_same_shape(a, b); }
    // A condition of the tables in v3's words: its identifiers take the generation's part.
    static std::string spelled(const std::string & cond) {
        std::string out;
        for (size_t i = 0; i < cond.size(); ++i) {
            const bool start = i == 0 || !(isalnum((unsigned char)cond[i - 1]) || cond[i - 1] == '_');
            if (start && cond.compare(i, 5, "ggml_") == 0) {
                out += "ggml_v3_";
                i += 4;
            } else if (start && cond.compare(i, 5, "GGML_") == 0) {
                out += "GGML_V3_";
                i += 4;
            } else {
                out += cond[i];
            }
        }
        return out;
    }

    // graphs
    static tensor * add(context * c, tensor * a, tensor * b) { return ggml_v3_add(c, a, b); }
    static tensor * mul(context * c, tensor * a, tensor * b) { return ggml_v3_mul(c, a, b); }
    static size_t hash_size(size_t n) { return ggml_v3_hash_size(n); }
    static size_t graph_overhead() { return ggml_v3_graph_overhead(); }
    static size_t graph_overhead_custom(size_t n, bool grads) { return ggml_v3_graph_overhead_custom(n, grads); }
    static cgraph * new_graph(context * c) { return ggml_v3_new_graph(c); }
    static cgraph * new_graph_custom(context * c, size_t n, bool grads) { return ggml_v3_new_graph_custom(c, n, grads); }
    static void expand(cgraph * g, tensor * t) { ggml_v3_build_forward_expand(g, t); }
    static cgraph graph_view(cgraph * g, int i0, int i1) { return ggml_v3_graph_view(g, i0, i1); }
    static void graph_cpy(cgraph * src, cgraph * dst) { ggml_v3_graph_cpy(src, dst); }
    static cgraph * graph_dup(context * c, cgraph * g) { return ggml_v3_graph_dup(c, g); }
    static void graph_reset(cgraph * g) { ggml_v3_graph_reset(g); }
    static void graph_clear(cgraph * g) { ggml_v3_graph_clear(g); }
    static tensor * get_tensor(cgraph * g, const char * name) { return ggml_v3_graph_get_tensor(g, name); }
    static bool hash_contains(cgraph * g, tensor * t) { return ggml_v3_hash_contains(g->visited_hash_table, t); }
    static void set_f32(tensor * t, float v) { ggml_v3_set_f32(t, v); }
    static float get_f32(tensor * t, int i) { return ggml_v3_get_f32_1d(t, i); }
    static const void * first_object(context * c) { return ggml_v3_get_mem_buffer(c); }
    static void set_name_of(tensor * t, const char * name) { ggml_v3_set_name(t, name); }
};

// The regex of a fatal report of generation G for a condition in the current library's words.
template <typename G>
std::string report_of(const std::string & cond) {
    std::string re = std::string(G::assert_prefix) + ": " + G::assert_file + ":[0-9]+: ";
    for (char c : G::spelled(cond)) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) re += '\\';
        re += c;
    }
    return re + "\n";
}

// Every generation of the constructor and graph face, for a typed table.
using OpsGenerations = testing::Types<CurrentOps, V3Ops>;
