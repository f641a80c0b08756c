#include "ggml-cuda/dispatch.h"

#include "ggml-cuda/device.h"
#include "ggml-cuda/errors.h"
#include "ggml-cuda/op_table.h"

bool g_cuda_peer_access_on = false;

void ggml_cuda_set_peer_access(const int n_tokens) {
    const bool enable_peer_access = n_tokens <= 128;
    if (enable_peer_access == g_cuda_peer_access_on) {
        return;
    }
    for (int id = 0; id < g_device_count; ++id) {
        ggml_cuda_set_device(id);
        CUDA_CHECK(cudaDeviceSynchronize());
    }
    for (int id = 0; id < g_device_count; ++id) {
        ggml_cuda_set_device(id);
        for (int id_other = 0; id_other < g_device_count; ++id_other) {
            if (id == id_other) {
                continue;
            }
            if (id != g_main_device && id_other != g_main_device) {
                continue;
            }
            int can_access_peer;
            CUDA_CHECK(cudaDeviceCanAccessPeer(&can_access_peer, id, id_other));
            if (can_access_peer) {
                if (enable_peer_access) {
                    CUDA_CHECK(cudaDeviceEnablePeerAccess(id_other, 0));
                } else {
                    CUDA_CHECK(cudaDeviceDisablePeerAccess(id_other));
                }
            }
        }
    }
    g_cuda_peer_access_on = enable_peer_access;
}

namespace lectern::cuda {

bool dispatch_answer(const ggml_tensor * node) {
    // With no device (the count query failed, or found none) nothing is taken.
    if (!g_cublas_loaded || g_device_count <= 0) {
        return false;
    }
    const ggml_tensor * src0 = node->src[0];
    const ggml_tensor * src1 = node->src[1];
    // A row-split src1 or a row-split node does not count.
    const bool any_on_device = node->backend == GGML_BACKEND_GPU ||
                               (src0 != nullptr && (src0->backend == GGML_BACKEND_GPU ||
                                                    src0->backend == GGML_BACKEND_GPU_SPLIT)) ||
                               (src1 != nullptr && src1->backend == GGML_BACKEND_GPU);
    const ggml_op op = node->op;
    if (!any_on_device && op != GGML_OP_MUL_MAT && op != GGML_OP_MUL_MAT_ID) {
        return false;
    }
    if (!lectern::ops::is_op(op) || !op_table[op].listed) {
        return false;
    }
    switch (op) {
        case GGML_OP_UNARY: return unary_listed(ggml_get_unary_op(node));
        case GGML_OP_MUL_MAT:
            if (src0->ne[3] != src1->ne[3]) {
                return false;
            }
            return any_on_device || ggml_cuda_can_mul_mat(src0, src1, node);
        case GGML_OP_MUL_MAT_ID:
            // The first expert matrix stands for src0.
            return any_on_device || ggml_cuda_can_mul_mat(node->src[2], node->src[1], node);
        default: return true;
    }
}

bool wants(const ggml_tensor * node) {
    if (!dispatch_answer(node)) {
        return false;
    }
    // A node with an operand in device memory stays the device's even when its launcher refuses
    // it, and stops there with the launcher's message: the CPU kernel cannot read device memory.
    // The scheduler asks supports_op before it places a node on a device, so the graphs of a
    // model never bring such a node here.
    const op_row & row = op_table[node->op];
    // A product whose chosen path has no device code yet stays on the CPU.
    const bool product = node->op == GGML_OP_MUL_MAT || node->op == GGML_OP_MUL_MAT_ID;
    return row.entry != nullptr && (!product || row.supports == nullptr || row.supports(node));
}

bool compute(ggml_compute_params * params, ggml_tensor * node) {
    // Only thread 0 in the COMPUTE phase works: it alone issues the graph's device work, in node
    // order; the other threads and phases leave the node to it.
    if (params->ith != 0 || params->type != GGML_TASK_COMPUTE) {
        return true;
    }
    const ggml_tensor * src0 = node->src[0];
    if (src0 != nullptr && src0->backend == GGML_BACKEND_GPU_SPLIT && node->src[1] != nullptr) {
        // Row-split tensors are weights of products; src1 holds the batch.
        ggml_cuda_set_peer_access((int) node->src[1]->ne[1]);
    }
    op_table[node->op].entry(node->src[0], node->src[1], node);
    return true;
}

const ggml_device_hooks hooks = {wants, compute};

}  // namespace lectern::cuda

bool ggml_cuda_compute_forward(struct ggml_compute_params * params, struct ggml_tensor * tensor) {
    return lectern::cuda::wants(tensor) && lectern::cuda::compute(params, tensor);
}

bool ggml_backend_cuda_supports_op(const ggml_tensor * op) {
    if (!lectern::ops::is_op(op->op)) {
        return false;
    }
    const lectern::cuda::op_row & row = lectern::cuda::op_table[op->op];
    if (row.entry == nullptr) {
        return false;  // no device code: the scheduler keeps the node on the CPU
    }
    if (op->op == GGML_OP_UNARY && !lectern::cuda::unary_listed(ggml_get_unary_op(op))) {
        return false;
    }
    return row.supports == nullptr || row.supports(op);
}
