/*
 * Supplies the device state that matrix products run over, using the current backend's record when
 * the calling thread has installed none. An engine_scope saves the thread's pointer and puts it
 * back on destruction, so scopes nest if they end in reverse order. Only the record's address is
 * kept, so the record must outlive its scope.
 */
#include "ggml-cuda/mul_mat_engine.h"

#include "ggml-cuda/errors.h"
#include "ggml-cuda/pool.h"
#include "ggml-cuda/split.h"
#include "ggml-backend.h"

namespace lectern::cuda {

namespace {

cudaEvent_t g_inputs_ready[GGML_CUDA_MAX_DEVICES] = {};

void current_split_rows(const ggml_tensor * src0, int id, int64_t * row_low, int64_t * row_high) {
    const float * tensor_split = split_of(src0->buffer->buft);
    GGML_ASSERT(tensor_split != nullptr);
    split_rows(src0->ne[1], src0->type, tensor_split, id, row_low, row_high);
}

void current_assert_fail(int line, const char * cond) { ggml_assert_fail(GGML_ASSERT_FILE, line, cond); }

// The device count and main device are held by address, so later changes to those globals are seen
// here. The initializers are positional and must follow the struct's field order.
const mul_mat_engine kCurrent = {
    &g_device_count,        g_device_caps,          &g_main_device,     g_cudaStreams,
    g_cublas_handles,       g_inputs_ready,         ggml_cuda_set_device, ggml_cuda_pool_acquire,
    ggml_cuda_pool_release, current_split_rows,     ggml_cuda_report_error, current_assert_fail,
};

thread_local const mul_mat_engine * t_engine = nullptr;

}  // namespace

const mul_mat_engine & current_backend_engine() { return kCurrent; }

const mul_mat_engine & engine() { return t_engine != nullptr ? *t_engine : kCurrent; }

engine_scope::engine_scope(const mul_mat_engine & e) : previous_(t_engine) { t_engine = &e; }
engine_scope::~engine_scope() { t_engine = previous_; }

}  // namespace lectern::cuda
