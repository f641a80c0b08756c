// The CPU backend (graphs run through the library's planner and threaded executor) and the
// registry of named backend constructors.
#define GGML_ASSERT_FILE "ggml-backend"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ggml-backend.h"
#include "ggml/backend/backend-impl.h"
#include "ggml/ggml-impl.h"

namespace {

struct cpu_backend_context {
    int    n_threads;
    void * work_data;
    size_t work_size;
};

struct cpu_plan {
    struct ggml_cplan  cplan;
    struct ggml_cgraph cgraph;  // shallow: the node and leaf arrays stay the caller's
};

const char * cpu_backend_name(ggml_backend_t) { return "CPU"; }

void cpu_backend_free(ggml_backend_t backend) {
    cpu_backend_context * ctx = static_cast<cpu_backend_context *>(backend->context);
    free(ctx->work_data);
    free(ctx);
    free(backend);
}

ggml_backend_buffer_type_t cpu_backend_default_buft(ggml_backend_t) { return ggml_backend_cpu_buffer_type(); }

ggml_backend_graph_plan_t cpu_backend_plan_create(ggml_backend_t backend, const struct ggml_cgraph * cgraph) {
    cpu_backend_context * ctx = static_cast<cpu_backend_context *>(backend->context);
    cpu_plan * plan = static_cast<cpu_plan *>(malloc(sizeof(cpu_plan)));
    GGML_ASSERT(plan != NULL);
    plan->cplan = ggml_graph_plan(cgraph, ctx->n_threads);
    plan->cgraph = *cgraph;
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
    switch (op->op) {
        case GGML_OP_MUL_MAT:
            return op->src[1]->type == GGML_TYPE_F32 ||
                   op->src[1]->type == ggml_internal_get_type_traits(op->src[0]->type).vec_dot_type;
        case GGML_OP_CPY:
            // no conversion from f32 into the lattice types
            return op->type != GGML_TYPE_IQ2_XXS && op->type != GGML_TYPE_IQ2_XS;
        default:
            return true;
    }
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
    return static_cast<cpu_backend_context *>(backend->context)->work_size;
}

int lectern_backend_cpu_n_threads(ggml_backend_t backend) {
    return static_cast<cpu_backend_context *>(backend->context)->n_threads;
}

extern "C" {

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
    return backend != NULL && backend->iface.get_name == cpu_backend_name;
}

void ggml_backend_cpu_set_n_threads(ggml_backend_t backend_cpu, int n_threads) {
    GGML_ASSERT(ggml_backend_is_cpu(backend_cpu));
    static_cast<cpu_backend_context *>(backend_cpu->context)->n_threads = n_threads;
}

}  // extern "C"

// ---- registry ----

namespace {

struct registry_entry {
    char                       name[128];
    ggml_backend_init_fn       init_fn;
    ggml_backend_buffer_type_t default_buffer_type;
    void *                     user_data;
};

registry_entry registry[GGML_MAX_BACKENDS_REG];
size_t         ggml_backend_registry_count = 0;
bool           builtin_added = false;

ggml_backend_t cpu_reg_init(const char *, void *) { return ggml_backend_cpu_init(); }

void add_builtin() {
    if (builtin_added) return;
    builtin_added = true;
    ggml_backend_register("CPU", cpu_reg_init, ggml_backend_cpu_buffer_type(), NULL);
}

}  // namespace

extern "C" {

void ggml_backend_register(const char * name, ggml_backend_init_fn init_fn, ggml_backend_buffer_type_t default_buffer_type,
                           void * user_data) {
    GGML_ASSERT(ggml_backend_registry_count < GGML_MAX_BACKENDS_REG);
    registry_entry & e = registry[ggml_backend_registry_count];
    memset(&e, 0, sizeof(e));
    strncpy(e.name, name, sizeof(e.name) - 1);
    e.init_fn = init_fn;
    e.default_buffer_type = default_buffer_type;
    e.user_data = user_data;
    ggml_backend_registry_count++;
}

size_t ggml_backend_reg_get_count(void) {
    add_builtin();
    return ggml_backend_registry_count;
}

size_t ggml_backend_reg_find_by_name(const char * name) {
    add_builtin();
    for (size_t i = 0; i < ggml_backend_registry_count; ++i) {
        if (strcmp(registry[i].name, name) == 0) return i;
    }
    return SIZE_MAX;
}

ggml_backend_t ggml_backend_reg_init_backend_from_str(const char * backend_str) {
    add_builtin();
    const char * colon = strchr(backend_str, ':');
    char name[128];
    const char * params;
    size_t n;
    if (colon) {
        n = (size_t) (colon - backend_str);
        params = colon + 1;
    } else {
        n = strlen(backend_str);
        params = "";
    }
    if (n > sizeof(name) - 1) n = sizeof(name) - 1;
    memcpy(name, backend_str, n);
    name[n] = 0;
    const size_t idx = ggml_backend_reg_find_by_name(name);
    if (idx == SIZE_MAX) {
        fprintf(stderr, "%s: backend %s not found\n", "ggml_backend_reg_init_backend_from_str", name);
        return NULL;
    }
    return ggml_backend_reg_init_backend(idx, params);
}

const char * ggml_backend_reg_get_name(size_t i) {
    add_builtin();
    GGML_ASSERT(i < ggml_backend_registry_count);
    return registry[i].name;
}

ggml_backend_t ggml_backend_reg_init_backend(size_t i, const char * params) {
    add_builtin();
    GGML_ASSERT(i < ggml_backend_registry_count);
    return registry[i].init_fn(params, registry[i].user_data);
}

ggml_backend_buffer_type_t ggml_backend_reg_get_default_buffer_type(size_t i) {
    add_builtin();
    GGML_ASSERT(i < ggml_backend_registry_count);
    return registry[i].default_buffer_type;
}

ggml_backend_buffer_t ggml_backend_reg_alloc_buffer(size_t i, size_t size) {
    add_builtin();
    GGML_ASSERT(i < ggml_backend_registry_count);
    return ggml_backend_buft_alloc_buffer(registry[i].default_buffer_type, size);
}

}  // extern "C"
