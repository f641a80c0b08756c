// A program that loads the library at run time, as a scripting front end does, and runs a small
// graph on the CPU. Prints what the CUDA side said and did; links nothing of the library.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "ggml-cuda.h"
#include "ggml.h"

// Opens the library named on the command line, looks up each entry point by its C name, then
// computes a 64-element graph and asks for pinned memory. Stage markers go to stderr as each step
// starts, so whatever the library prints falls between the markers of the step that caused it. The
// one result line goes to stdout. A missing symbol ends the process with status 3, so no caller
// has to check for null.
template <typename F>
F sym(void * lib, const char * name) {
    void * p = dlsym(lib, name);
    if (p == nullptr) {
        fprintf(stdout, "missing %s\n", name);
        fflush(stdout);
        exit(3);
    }
    return reinterpret_cast<F>(p);
}

int main(int argc, char ** argv) {
    if (argc < 2) return 2;
    // RTLD_NOW resolves the library's function references here, so an unresolvable one fails with
    // status 1 instead of in the middle of the graph.
    void * lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        fprintf(stdout, "dlopen failed: %s\n", dlerror());
        return 1;
    }
    // decltype does not evaluate its operand, so the headers supply the signature without creating
    // a link-time reference to the function.
    auto init = sym<decltype(&ggml_init)>(lib, "ggml_init");
    auto new_1d = sym<decltype(&ggml_new_tensor_1d)>(lib, "ggml_new_tensor_1d");
    auto set_f32 = sym<decltype(&ggml_set_f32)>(lib, "ggml_set_f32");
    auto add = sym<decltype(&ggml_add)>(lib, "ggml_add");
    auto mul = sym<decltype(&ggml_mul)>(lib, "ggml_mul");
    auto new_graph = sym<decltype(&ggml_new_graph)>(lib, "ggml_new_graph");
    auto expand = sym<decltype(&ggml_build_forward_expand)>(lib, "ggml_build_forward_expand");
    auto compute = sym<decltype(&ggml_graph_compute_with_ctx)>(lib, "ggml_graph_compute_with_ctx");
    auto get_f32 = sym<decltype(&ggml_get_f32_1d)>(lib, "ggml_get_f32_1d");
    auto free_ctx = sym<decltype(&ggml_free)>(lib, "ggml_free");
    auto loaded = sym<decltype(&ggml_cublas_loaded)>(lib, "ggml_cublas_loaded");
    auto has_cublas = sym<decltype(&ggml_cpu_has_cublas)>(lib, "ggml_cpu_has_cublas");
    auto host_malloc = sym<decltype(&ggml_cuda_host_malloc)>(lib, "ggml_cuda_host_malloc");
    auto count = sym<decltype(&ggml_cuda_get_device_count)>(lib, "ggml_cuda_get_device_count");

    fprintf(stderr, "[init]\n");
    ggml_context * ctx = init({16 << 20, nullptr, false});
    fprintf(stderr, "[after init]\n");
    ggml_tensor * a = new_1d(ctx, GGML_TYPE_F32, 64);
    ggml_tensor * b = new_1d(ctx, GGML_TYPE_F32, 64);
    set_f32(a, 1.5f);
    set_f32(b, 2.0f);
    // Each element is (1.5 + 2.0) * 2.0 = 7.0, which prints as result=7.00.
    ggml_tensor * c = mul(ctx, add(ctx, a, b), b);
    ggml_cgraph * g = new_graph(ctx);
    expand(g, c);
    compute(ctx, g, 2);
    const float v = get_f32(c, 63);
    fprintf(stderr, "[pinned]\n");
    // Asks for 1 MiB; a null return is reported as a result, not treated as a failure.
    void * pinned = host_malloc(1 << 20);
    fprintf(stderr, "[end]\n");
    printf("result=%.2f loaded=%d has_cublas=%d devices=%d pinned=%s\n", v, loaded(), has_cublas(), count(),
           pinned ? "memory" : "null");
    free_ctx(ctx);
    return 0;
}
