// A configurable test buffer type and a second host-memory backend for the backend-layer,
// allocator and scheduler tests.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "ggml/ggml-impl.h"

namespace lectern_test {

// Buffer type over plain heap memory with chosen alignment, maximum size and host flag. It counts
// live buffers, can refuse allocations after a number of successes, and supports exactly the
// backends whose buffer type it is.
struct TestBufferType {
    ggml_backend_buffer_type buft;
    std::string name = "TEST";
    size_t alignment = 16;
    size_t max_size = SIZE_MAX;
    bool host = true;
    int allow_allocs = -1;  // -1: unlimited
    int live = 0;
    std::vector<size_t> requested;
    ggml_backend_t owner = nullptr;  // the backend that uses this type

    struct buffer_ctx {
        TestBufferType * type;
        void * mem;
    };

    static TestBufferType * self(ggml_backend_buffer_type_t b) { return static_cast<TestBufferType *>(b->context); }
    static buffer_ctx * bctx(ggml_backend_buffer_t b) { return static_cast<buffer_ctx *>(b->context); }

    static const char * b_name(ggml_backend_buffer_t b) { return bctx(b)->type->name.c_str(); }
    static void b_free(ggml_backend_buffer_t b) {
        bctx(b)->type->live--;
        free(bctx(b)->mem);
        delete bctx(b);
    }
    static void * b_base(ggml_backend_buffer_t b) { return bctx(b)->mem; }
    static void b_set(ggml_backend_buffer_t, ggml_tensor * t, const void * d, size_t off, size_t n) {
        memcpy((char *) t->data + off, d, n);
    }
    static void b_get(ggml_backend_buffer_t, const ggml_tensor * t, void * d, size_t off, size_t n) {
        memcpy(d, (const char *) t->data + off, n);
    }
    static void b_clear(ggml_backend_buffer_t b, uint8_t v) { memset(bctx(b)->mem, v, b->size); }

    static const char * t_name(ggml_backend_buffer_type_t b) { return self(b)->name.c_str(); }
    static ggml_backend_buffer_t t_alloc(ggml_backend_buffer_type_t b, size_t size) {
        TestBufferType * s = self(b);
        s->requested.push_back(size);
        if (s->allow_allocs == 0) return nullptr;
        if (s->allow_allocs > 0) s->allow_allocs--;
        ggml_backend_buffer_i iface = {b_name, b_free, b_base, nullptr, b_set, b_get, nullptr, b_clear, nullptr};
        // the base is aligned to the type's alignment, as the allocators expect of a buffer type
        const size_t rounded = (size + s->alignment) / s->alignment * s->alignment;
        void * mem = aligned_alloc(s->alignment < sizeof(void *) ? sizeof(void *) : s->alignment, rounded);
        memset(mem, 0, rounded);
        buffer_ctx * c = new buffer_ctx{s, mem};
        s->live++;
        return ggml_backend_buffer_init(b, iface, c, size);
    }
    static size_t t_align(ggml_backend_buffer_type_t b) { return self(b)->alignment; }
    static size_t t_max(ggml_backend_buffer_type_t b) { return self(b)->max_size; }
    static bool t_supports(ggml_backend_buffer_type_t b, ggml_backend_t be) { return be == self(b)->owner; }
    static bool t_host(ggml_backend_buffer_type_t b) { return self(b)->host; }

    TestBufferType() {
        buft.iface = {t_name, t_alloc, t_align, t_max, nullptr, t_supports, t_host};
        buft.context = this;
    }
};

// A second backend over host memory of its own buffer type; it computes with the library's
// executor, so its results must equal the CPU backend's bit for bit.
struct TestBackend {
    TestBufferType type;
    ggml_backend backend;
    int graphs_computed = 0;
    int nodes_computed = 0;

    static TestBackend * self(ggml_backend_t b) { return static_cast<TestBackend *>(b->context); }
    static const char * name(ggml_backend_t) { return "TESTB"; }
    static void free_(ggml_backend_t) {}
    static ggml_backend_buffer_type_t buft(ggml_backend_t b) { return &self(b)->type.buft; }
    static bool compute(ggml_backend_t b, ggml_cgraph * g) {
        self(b)->graphs_computed++;
        self(b)->nodes_computed += g->n_nodes;
        ggml_cplan plan = ggml_graph_plan(g, 2);
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.data();
        ggml_graph_compute(g, &plan);
        return true;
    }
    static bool supports(ggml_backend_t, const ggml_tensor *) { return true; }

    TestBackend() {
        type.name = "TESTB";
        type.alignment = 32;
        backend.iface = {name,    free_,   buft,    nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, compute, supports};
        backend.context = this;
        type.owner = &backend;
    }
};

}  // namespace lectern_test
