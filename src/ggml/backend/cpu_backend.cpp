// The CPU backend: graphs run through the library's planner and threaded executor.
#define GGML_ASSERT_FILE "ggml-backend"

#include <cstdint>
#include <cstdlib>

#include "ggml-backend.h"
#include "ggml/backend/backend-impl.h"
#include "ggml/ggml-impl.h"
#include "ggml/op_table.h"

namespace {

// State kept between graphs run directly on one backend: the thread count read at each planning,
// and a reusable work buffer. work_size is the capacity of work_data in bytes, so the two must
// change together.
struct cpu_backend_context {
    int    n_threads;
    void * work_data;
    size_t work_size;
};

// A prepared run with a work buffer of its own, separate from the context's, so it can be computed
// repeatedly without planning again. The arrays and tensors behind the copied graph must outlive
// the plan.
struct cpu_plan {
    struct ggml_cplan  cplan;
    struct ggml_cgraph cgraph;  // shallow: the node and leaf arrays stay the caller's
};

const char * cpu_backend_name(ggml_backend_t) { return "CPU"; }

// Releases from the inside out, since the context holds the pointer to the work buffer and the
// backend the pointer to the context. Plans are not tracked here and need cpu_backend_plan_free.
void cpu_backend_free(ggml_backend_t backend) {
    cpu_backend_context * ctx = static_cast<cpu_backend_context *>(backend->context);
    free(ctx->work_data);
    free(ctx);
    free(backend);
}

ggml_backend_buffer_type_t cpu_backend_default_buft(ggml_backend_t) { return ggml_backend_cpu_buffer_type(); }

// Fixes the thread count at creation: a plan made at 4 threads stays at 4 even if
// ggml_backend_cpu_set_n_threads later sets 8.
ggml_backend_graph_plan_t cpu_backend_plan_create(ggml_backend_t backend, const struct ggml_cgraph * cgraph) {
    cpu_backend_context * ctx = static_cast<cpu_backend_context *>(backend->context);
    cpu_plan * plan = static_cast<cpu_plan *>(malloc(sizeof(cpu_plan)));
    GGML_ASSERT(plan != NULL);
    plan->cplan = ggml_graph_plan(cgraph, ctx->n_threads);
    plan->cgraph = *cgraph;
    // Planning yields the size of the work buffer and leaves its allocation to the caller. With a
    // size of zero this stays null, which free accepts later.
    plan->cplan.work_data = NULL;
    if (plan->cplan.work_size > 0) {
        plan->cplan.work_data = static_cast<uint8_t *>(malloc(plan->cplan.work_size));
        GGML_ASSERT(plan->cplan.work_data != NULL);
    }
    return plan;
}

void cpu_backend_plan_free(ggml_backend_t, ggml_backend_graph_plan_t p) {
    cpu_plan * plan = static_cast<cpu_plan *>(p);
    free(plan->cplan.work_data);
    free(plan);
}

void cpu_backend_plan_compute(ggml_backend_t, ggml_backend_graph_plan_t p) {
    cpu_plan * plan = static_cast<cpu_plan *>(p);
    ggml_graph_compute(&plan->cgraph, &plan->cplan);
}

// Plans afresh on each call, so a new thread count applies from the next graph on. Graphs needing
// 100, 300 and 200 bytes in turn leave work_size at 100, 300 and 300.
bool cpu_backend_graph_compute(ggml_backend_t backend, struct ggml_cgraph * cgraph) {
    cpu_backend_context * ctx = static_cast<cpu_backend_context *>(backend->context);
    struct ggml_cplan cplan = ggml_graph_plan(cgraph, ctx->n_threads);
    if (ctx->work_size < cplan.work_size) {
        // grows to what the largest graph so far needed; never shrinks
        void * grown = realloc(ctx->work_data, cplan.work_size);
        GGML_ASSERT(grown != NULL && "failed to allocate the work buffer");
        ctx->work_data = grown;
        ctx->work_size = cplan.work_size;
    }
    cplan.work_data = static_cast<uint8_t *>(ctx->work_data);
    ggml_graph_compute(cgraph, &cplan);
    return true;
}

bool cpu_backend_supports_op(ggml_backend_t, const struct ggml_tensor * op) {
    // This test must precede the lookup because op->op indexes op_table; codes that are not table
    // operations are accepted outright.
    if (!lectern::ops::is_op(op->op)) {
        return true;
    }
    const lectern::ops::supports_fn supports = lectern::ops::op_table[op->op].cpu.supports;
    // A null slot means the operation is accepted without conditions.
    return supports == nullptr || supports(op);
}

const struct ggml_backend_i cpu_backend_i = {
    /* .get_name                = */ cpu_backend_name,
    /* .free                    = */ cpu_backend_free,
    /* .get_default_buffer_type = */ cpu_backend_default_buft,
    /* .set_tensor_async        = */ NULL,
    /* .get_tensor_async        = */ NULL,
    /* .cpy_tensor_async        = */ NULL,
    /* .synchronize             = */ NULL,
    /* .graph_plan_create       = */ cpu_backend_plan_create,
    /* .graph_plan_free         = */ cpu_backend_plan_free,
    /* .graph_plan_compute      = */ cpu_backend_plan_compute,
    /* .graph_compute           = */ cpu_backend_graph_compute,
    /* .supports_op             = */ cpu_backend_supports_op,
};

}  // namespace

// The current work-buffer size of a CPU backend (for tests and diagnostics).
size_t lectern_backend_cpu_work_size(ggml_backend_t backend) {
    // The cast is unchecked, so the backend must be one made by ggml_backend_cpu_init.
    return static_cast<cpu_backend_context *>(backend->context)->work_size;
}

int lectern_backend_cpu_n_threads(ggml_backend_t backend) {
    return static_cast<cpu_backend_context *>(backend->context)->n_threads;
}

extern "C" {

// malloc leaves fields unset, so each context field is filled by hand; the null, zero-sized buffer
// makes the first realloc act as a plain malloc.
ggml_backend_t ggml_backend_cpu_init(void) {
    cpu_backend_context * ctx = static_cast<cpu_backend_context *>(malloc(sizeof(cpu_backend_context)));
    if (ctx == NULL) return NULL;
    ctx->n_threads = GGML_DEFAULT_N_THREADS;
    ctx->work_data = NULL;
    ctx->work_size = 0;
    ggml_backend_t backend = static_cast<ggml_backend_t>(malloc(sizeof(struct ggml_backend)));
    if (backend == NULL) {
        free(ctx);
        return NULL;
    }
    backend->iface = cpu_backend_i;
    backend->context = ctx;
    return backend;
}

bool ggml_backend_is_cpu(ggml_backend_t backend) {
    // Compares the address of the name function, not its text: cpu_backend_name is local to this
    // file, so another backend that also answers "CPU" does not match.
    return backend != NULL && backend->iface.get_name == cpu_backend_name;
}

void ggml_backend_cpu_set_n_threads(ggml_backend_t backend_cpu, int n_threads) {
    GGML_ASSERT(ggml_backend_is_cpu(backend_cpu));
    static_cast<cpu_backend_context *>(backend_cpu->context)->n_threads = n_threads;
}

}  // extern "C"
