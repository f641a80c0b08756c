// The CUDA backend object: copies on the device's stream 0, graph computation through the
// per-node hook, and the devices' registry entries.
#include "ggml-cuda/backend.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "ggml-cuda.h"
#include "ggml-cuda/buffer.h"
#include "ggml-cuda/device.h"
#include "ggml-cuda/dispatch.h"
#include "ggml-cuda/errors.h"
#include "ggml/backend/registry.h"

namespace {

// Transfers and the waits between them are queued on stream 0 of the backend's device, so they
// keep their order with other work there. Registration gives the registry one factory per device,
// and that factory gets the device number back as its user data; creation checks the number
// against what start-up found. Computing a graph first moves the process-wide main device to this
// backend, then hands the nodes one by one to the dispatch hook. The host can rely on an
// asynchronous transfer being finished once synchronize has returned.
struct ggml_backend_cuda_backend_context {
    int device;
    std::string name;
    // Recorded on stream 0 of a source device for a copy from it (made on first use there).
    cudaEvent_t copy_events[GGML_CUDA_MAX_DEVICES] = {};
};

ggml_backend_cuda_backend_context * context_of(ggml_backend_t backend) {
    return static_cast<ggml_backend_cuda_backend_context *>(backend->context);
}

// Makes `device` the main device (the device single-device operations run on).
void use_as_main_device(int device) {
    // The main device is shared by the whole process, so a number past the end must leave it
    // untouched: with two devices, 2 is refused with a warning and 1 is accepted.
    if (device >= g_device_count) {
        fprintf(stderr, "warning: cannot set main_device=%d because there are only %d devices. Using device %d instead.\n",
                device, g_device_count, g_main_device);
        return;
    }
    if (g_main_device != device && g_device_count > 1) {
        g_main_device = device;
    }
}

// The address of this function also marks a backend as CUDA, see ggml_backend_is_cuda. The
// returned text belongs to the context and ends with it.
const char * ggml_backend_cuda_get_name(ggml_backend_t backend) { return context_of(backend)->name.c_str(); }

void ggml_backend_cuda_free(ggml_backend_t backend) {
    ggml_backend_cuda_backend_context * ctx = context_of(backend);
    // The slot index is the device whose stream records the event, so that device is made current
    // before the event is destroyed. Slots of devices never copied from are still null.
    for (int id = 0; id < GGML_CUDA_MAX_DEVICES; ++id) {
        if (ctx->copy_events[id] != nullptr) {
            ggml_cuda_set_device(id);
            CUDA_CHECK(cudaEventDestroy(ctx->copy_events[id]));
        }
    }
    delete ctx;
    delete backend;
}

ggml_backend_buffer_type_t ggml_backend_cuda_get_default_buffer_type(ggml_backend_t backend) {
    return ggml_backend_cuda_buffer_type(context_of(backend)->device);
}

void ggml_backend_cuda_set_tensor_async(ggml_backend_t backend, ggml_tensor * tensor, const void * data, size_t offset,
                                        size_t size) {
    ggml_backend_cuda_backend_context * cuda_ctx = context_of(backend);
    // There is one static buffer type object per device, so comparing pointers is enough to reject
    // memory of another kind or of another device.
    GGML_ASSERT(tensor->buffer->buft == ggml_backend_cuda_buffer_type(cuda_ctx->device) && "unsupported buffer type");
    GGML_ASSERT(tensor->backend == GGML_BACKEND_GPU);
    ggml_cuda_set_device(cuda_ctx->device);
    // This only queues the copy: `data` must stay valid and unchanged until the stream is
    // synchronized. The write lands after the work already queued on stream 0.
    CUDA_CHECK(cudaMemcpyAsync((char *)tensor->data + offset, data, size, cudaMemcpyHostToDevice, g_cudaStreams[cuda_ctx->device][0]));
}

void ggml_backend_cuda_get_tensor_async(ggml_backend_t backend, const ggml_tensor * tensor, void * data, size_t offset,
                                        size_t size) {
    ggml_backend_cuda_backend_context * cuda_ctx = context_of(backend);
    GGML_ASSERT(tensor->buffer->buft == ggml_backend_cuda_buffer_type(cuda_ctx->device) && "unsupported buffer type");
    GGML_ASSERT(tensor->backend == GGML_BACKEND_GPU);
    ggml_cuda_set_device(cuda_ctx->device);
    // `data` can be read only after ggml_backend_cuda_synchronize. The copy sees the results of
    // work queued earlier on stream 0.
    CUDA_CHECK(cudaMemcpyAsync(data, (const char *)tensor->data + offset, size, cudaMemcpyDeviceToHost, g_cudaStreams[cuda_ctx->device][0]));
}

bool ggml_backend_cuda_cpy_tensor_async(ggml_backend_t backend, const ggml_tensor * src, ggml_tensor * dst) {
    ggml_backend_cuda_backend_context * cuda_ctx = context_of(backend);
    // `backend` is the destination's. False means that nothing was queued and the caller has to
    // copy another way. The source check must also come before the cast of its context below,
    // which fits only a device buffer.
    if (dst->buffer == nullptr || dst->buffer->buft != ggml_backend_cuda_buffer_type(cuda_ctx->device) ||
        !lectern::cuda::is_device_buffer(src->buffer)) {
        return false;
    }
    GGML_ASSERT(ggml_nbytes(src) == ggml_nbytes(dst));
    const int src_device = static_cast<ggml_backend_cuda_device_buffer_context *>(src->buffer->context)->device;
    cudaStream_t stream = g_cudaStreams[cuda_ctx->device][0];
    if (src_device != cuda_ctx->device) {
        // The source is written by work on its own device's stream 0: this stream waits for it.
        ggml_cuda_set_device(src_device);
        // One event per source device is enough, because a wait already queued keeps to the
        // recording it was given when the event is recorded again. It is created with the source
        // device current, since an event must belong to the same device as the stream that records
        // it.
        cudaEvent_t & event = cuda_ctx->copy_events[src_device];
        if (event == nullptr) {
            CUDA_CHECK(cudaEventCreateWithFlags(&event, cudaEventDisableTiming));
        }
        CUDA_CHECK(cudaEventRecord(event, g_cudaStreams[src_device][0]));
        ggml_cuda_set_device(cuda_ctx->device);
        // For a copy from device 1 to device 0, stream 0 of device 1 records and stream 0 of
        // device 0 waits, without blocking the host. The copy is queued behind the wait, so it
        // cannot read the source before the recorded work is done.
        CUDA_CHECK(cudaStreamWaitEvent(stream, event, 0));
        CUDA_CHECK(cudaMemcpyPeerAsync(dst->data, cuda_ctx->device, src->data, src_device, ggml_nbytes(dst), stream));
        return true;
    }
    // Within one device the order of stream 0 already puts the copy behind earlier work there, so
    // no event is needed.
    ggml_cuda_set_device(cuda_ctx->device);
    CUDA_CHECK(cudaMemcpyAsync(dst->data, src->data, ggml_nbytes(dst), cudaMemcpyDeviceToDevice, g_cudaStreams[cuda_ctx->device][0]));
    return true;
}

void ggml_backend_cuda_synchronize(ggml_backend_t backend) {
    ggml_backend_cuda_backend_context * cuda_ctx = context_of(backend);
    ggml_cuda_set_device(cuda_ctx->device);
    CUDA_CHECK(cudaStreamSynchronize(g_cudaStreams[cuda_ctx->device][0]));
}

bool ggml_backend_cuda_graph_compute(ggml_backend_t backend, ggml_cgraph * cgraph) {
    ggml_backend_cuda_backend_context * cuda_ctx = context_of(backend);
    // Set on each call, because creating or running a backend of another device may have moved the
    // main device since.
    use_as_main_device(cuda_ctx->device);

    ggml_compute_params params = {};
    params.type = GGML_TASK_COMPUTE;
    params.ith = 0;
    for (int i = 0; i < cgraph->n_nodes; i++) {
        ggml_tensor * node = cgraph->nodes[i];
        // These nodes are leaves or only describe existing data with another shape, so there is
        // nothing to run on the device.
        if (node->op == GGML_OP_NONE || node->op == GGML_OP_RESHAPE || node->op == GGML_OP_VIEW ||
            node->op == GGML_OP_PERMUTE || node->op == GGML_OP_TRANSPOSE) {
            continue;
        }
        const bool ok = ggml_cuda_compute_forward(&params, node);
        if (!ok) {
            fprintf(stderr, "%s: error: op not supported %s (%s)\n", __func__, node->name, ggml_op_name(node->op));
        }
        // An unsupported node stops the program instead of returning false; the message above
        // names the node first.
        GGML_ASSERT(ok);
    }
    return true;
}

bool supports_op(ggml_backend_t backend, const ggml_tensor * op) {
    (void) backend;
    return ggml_backend_cuda_supports_op(op);
}

// With the plan entries null, graphs run only through graph_compute, without a prepared plan.
const ggml_backend_i kBackendInterface = {
    /* get_name                */ ggml_backend_cuda_get_name,
    /* free                    */ ggml_backend_cuda_free,
    /* get_default_buffer_type */ ggml_backend_cuda_get_default_buffer_type,
    /* set_tensor_async        */ ggml_backend_cuda_set_tensor_async,
    /* get_tensor_async        */ ggml_backend_cuda_get_tensor_async,
    /* cpy_tensor_async        */ ggml_backend_cuda_cpy_tensor_async,
    /* synchronize             */ ggml_backend_cuda_synchronize,
    /* graph_plan_create       */ nullptr,
    /* graph_plan_free         */ nullptr,
    /* graph_plan_compute      */ nullptr,
    /* graph_compute           */ ggml_backend_cuda_graph_compute,
    /* supports_op             */ supports_op,
};

ggml_backend_t ggml_backend_reg_cuda_init(const char * params, void * user_data) {
    (void) params;
    // The user data is the device number itself, stored in a pointer and never dereferenced:
    // device 3 travels as (void *) 3.
    return ggml_backend_cuda_init((int) (intptr_t) user_data);
}

// One table serves all devices. The registry is given its address, so it must have static
// lifetime.
const lectern_device_family kCudaFamily = {
    /* get_memory        */ ggml_backend_cuda_get_device_memory,
    /* host_buffer_type  */ ggml_backend_cuda_host_buffer_type,
    /* split_buffer_type */ ggml_backend_cuda_split_buffer_type,
    /* set_mul_mat_q     */ ggml_cuda_set_mul_mat_q,
};

std::once_flag g_registered;
int g_registered_count = 0;

}  // namespace

// Casts the context without a check, so callers must know that the backend is a CUDA one, as
// ggml_backend_is_cuda tells.
int lectern::cuda::backend_device(ggml_backend_t backend) { return context_of(backend)->device; }

int lectern::cuda::register_devices() {
    // The first call settles the count, so start-up must have found the devices by then. Later
    // calls register nothing and return the same number.
    std::call_once(g_registered, [] {
        // Only devices the start-up took: a device without code of this build is no device.
        const int count = lectern::cuda::usable() ? g_device_count : 0;
        for (int i = 0; i < count; i++) {
            char name[128];
            // Gives CUDA0, CUDA1 and so on, the same spelling as the names of the backends and
            // buffer types.
            snprintf(name, sizeof(name), "%s%d", "CUDA", i);
            lectern_backend_register_device(name, ggml_backend_reg_cuda_init, ggml_backend_cuda_buffer_type(i),
                                            (void *) (intptr_t) i, i, &kCudaFamily);
        }
        g_registered_count = count;
    });
    return g_registered_count;
}

ggml_backend_t ggml_backend_cuda_init(int device) {
    // Start-up has to come before the check below, which relies on its results.
    ggml_init_cublas();
    // A device the start-up did not take (no code of this build for it) is no device either.
    if (!lectern::cuda::usable() || device < 0 || device >= ggml_cuda_get_device_count()) {
        fprintf(stderr, "%s: error: invalid device %d\n", __func__, device);
        return nullptr;
    }
    use_as_main_device(device);
    // The context and the backend are both released by ggml_backend_cuda_free. All event slots
    // start out null.
    auto * ctx = new ggml_backend_cuda_backend_context{device, "CUDA" + std::to_string(device)};
    return new ggml_backend{kBackendInterface, ctx};
}

bool ggml_backend_is_cuda(ggml_backend_t backend) {
    // The name function serves as the type tag, so this works without touching the context, whose
    // layout is unknown until the test passes.
    return backend != nullptr && backend->iface.get_name == ggml_backend_cuda_get_name;
}

int ggml_backend_cuda_get_device_count(void) { return ggml_cuda_get_device_count(); }

void ggml_backend_cuda_get_device_description(int device, char * description, size_t description_size) {
    ggml_cuda_get_device_description(device, description, description_size);
}

void ggml_backend_cuda_get_device_memory(int device, size_t * free, size_t * total) {
    // Leaves `device` current for the calling thread. Both results are in bytes.
    ggml_cuda_set_device(device);
    CUDA_CHECK(cudaMemGetInfo(free, total));
}

int ggml_backend_cuda_reg_devices(void) {
    // The start-up registers the devices it takes; a program that asks first starts it up.
    ggml_init_cublas();
    return lectern::cuda::register_devices();
}
