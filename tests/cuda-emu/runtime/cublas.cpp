// The cuBLAS calls of the emulation: handles bound to a device and a stream, and column-major
// products computed in plain loops on the handle's stream.
#include <cstring>
#include <functional>

#include "core/fp16.h"
#include "emu_state.h"

using namespace lectern_emu;

namespace {

// A membership test that doesn't dereference the handle, so a null or already destroyed one can be
// tested. Callers hold s.mu, which guards the set.
bool valid(state & s, cublasHandle_t h) { return s.blas.count(h) != 0; }

// The index counts elements, not bytes, and is 64-bit so that offsets into large matrices don't
// overflow an int. Any type other than f16 is read as float, so entry points taking a type from
// the caller filter it with supported() first.
float load(const void * p, cudaDataType t, long long i) {
    if (t == CUDA_R_16F) return lectern::core::fp16_to_fp32(static_cast<const uint16_t *>(p)[i]);
    return static_cast<const float *>(p)[i];
}

// Storing to f16 rounds the value to half precision; a float goes in unchanged.
void store(void * p, cudaDataType t, long long i, float v) {
    if (t == CUDA_R_16F) {
        static_cast<uint16_t *>(p)[i] = lectern::core::fp32_to_fp16(v);
    } else {
        static_cast<float *>(p)[i] = v;
    }
}

// A float with its mantissa rounded to the 10 bits of TF32 (to nearest, ties to even), as tensor
// operations read 32-bit inputs under CUBLAS_TF32_TENSOR_OP_MATH.
float tf32(float v) {
    // Adding 0xfff plus the lowest kept bit, then clearing the 13 low bits, rounds ties to even.
    // For 1 + 2^-11 (0x3f801000) the kept bit is 0, the sum 0x3f801fff and the result 1.0; for 1 +
    // 3 * 2^-11 (0x3f803000) it is 1 and the result rounds up to 0x3f804000.
    uint32_t u;
    memcpy(&u, &v, 4);
    // Infinities and NaNs have all exponent bits set and pass unchanged; clearing low mantissa
    // bits could otherwise turn a NaN into an infinity.
    if ((u & 0x7f800000u) != 0x7f800000u) {
        u += 0xfffu + ((u >> 13) & 1u);
        u &= ~0x1fffu;
    }
    memcpy(&v, &u, 4);
    return v;
}

size_t type_size(cudaDataType t) { return t == CUDA_R_16F ? 2 : 4; }

// Bytes a column-major operand of rows x cols at leading dimension ld spans.
size_t span(int rows, int cols, int ld, cudaDataType t) {
    // An empty operand spans nothing; without this, cols - 1 would wrap around for zero columns.
    if (rows == 0 || cols == 0) return 0;
    // The last column counts only its rows, not the padding up to ld, so a matrix ending exactly
    // at the end of its allocation passes. A 3 x 2 float matrix at ld 4 spans (4 * 1 + 3) * 4 = 28
    // bytes.
    return (size_t(ld) * size_t(cols - 1) + size_t(rows)) * type_size(t);
}

// One product C = alpha * op(A) * op(B) + beta * C, with op(A) m x k, op(B) k x n and leading
// dimensions in elements. The scalars are held by value because the product may run after the call
// that queued it has returned.
struct gemm_args {
    cublasOperation_t ta, tb;
    int m, n, k;
    float alpha, beta;
    const void * A;
    cudaDataType at;
    int lda;
    const void * B;
    cudaDataType bt;
    int ldb;
    void * C;
    cudaDataType ct;
    int ldc;
    // Rounds each result through f16 before it is stored, even when C holds floats.
    bool half_result;
    bool tf32_inputs = false;  // set from the handle's math mode when queued
};

void gemm(const gemm_args & g) {
    for (int j = 0; j < g.n; ++j) {
        for (int i = 0; i < g.m; ++i) {
            float sum = 0.0f;
            for (int l = 0; l < g.k; ++l) {
                // Transposing swaps the roles of the two indices: row i, column l of op(A) is at i
                // + l * lda as stored, or at l + i * lda when transposed. The cast comes before
                // the multiplication to keep it in 64 bits.
                const float a = load(g.A, g.at, g.ta == CUBLAS_OP_N ? i + (long long) l * g.lda : l + (long long) i * g.lda);
                const float b = load(g.B, g.bt, g.tb == CUBLAS_OP_N ? l + (long long) j * g.ldb : j + (long long) l * g.ldb);
                sum += g.tf32_inputs ? tf32(a) * tf32(b) : a * b;
            }
            const long long c = i + (long long) j * g.ldc;
            float v = g.alpha * sum;
            // With beta zero C is not read, so uninitialised memory or a NaN in it can't reach the
            // result. With k zero the sum stays 0 and C is just scaled by beta.
            if (g.beta != 0.0f) v += g.beta * load(g.C, g.ct, c);
            if (g.half_result) v = lectern::core::fp16_to_fp32(lectern::core::fp32_to_fp16(v));
            store(g.C, g.ct, c, v);
        }
    }
}

// The scalars' format follows the compute type, not the operand types: f16 under
// CUBLAS_COMPUTE_16F, otherwise float. They are read from host memory during the call.
float scalar(const void * p, cublasComputeType_t compute) {
    return compute == CUBLAS_COMPUTE_16F ? lectern::core::fp16_to_fp32(*static_cast<const uint16_t *>(p))
                                         : *static_cast<const float *>(p);
}

// Checks the handle, the current device and the operands' memory, then queues the products.
// late, when set, adds products whose operands are known only when the stream runs them.
cublasStatus_t queue_gemms(const char * call, cublasHandle_t handle, std::vector<gemm_args> batch,
                           std::function<void(std::vector<gemm_args> &)> late = nullptr) {
    state & s = st();
    std::unique_lock<std::mutex> lock(s.mu);
    int code;
    // Injected failures come before the handle and operand checks, so a test can force a status
    // whatever the arguments are.
    if (injected(s, call, &code)) return cublasStatus_t(code);
    if (!valid(s, handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
    if (handle->device != current_device()) {
        fault(s, std::string(call) + ": a handle of device " + std::to_string(handle->device) +
                     " used while device " + std::to_string(current_device()) + " is current");
        return CUBLAS_STATUS_INVALID_VALUE;
    }
    // Checks the products known at call time; those that late adds are not in batch yet. One bad
    // product rejects the whole batch before anything is queued.
    for (const gemm_args & g : batch) {
        if (g.m < 0 || g.n < 0 || g.k < 0) return CUBLAS_STATUS_INVALID_VALUE;
        // Rows and columns of A and B as stored, before op is applied. With m = 2, k = 4 and A
        // transposed, A is stored as 4 x 2, so lda must be at least 4.
        const int ar = g.ta == CUBLAS_OP_N ? g.m : g.k, ac = g.ta == CUBLAS_OP_N ? g.k : g.m;
        const int br = g.tb == CUBLAS_OP_N ? g.k : g.n, bc = g.tb == CUBLAS_OP_N ? g.n : g.k;
        if (g.lda < std::max(1, ar) || g.ldb < std::max(1, br) || g.ldc < std::max(1, g.m)) return CUBLAS_STATUS_INVALID_VALUE;
        const struct {
            const void * p;
            size_t n;
            const char * what;
        } operands[] = {{g.A, span(ar, ac, g.lda, g.at), "A"}, {g.B, span(br, bc, g.ldb, g.bt), "B"},
                        {g.C, span(g.m, g.n, g.ldc, g.ct), "C"}};
        for (const auto & o : operands) {
            // Operands of zero size are skipped, so their pointers may be null.
            if (o.n > 0 && !device_may_use(s, o.p, o.n, handle->device)) {
                fault(s, std::string(call) + ": operand " + o.what + " is not memory device " +
                             std::to_string(handle->device) + " may use");
                return CUBLAS_STATUS_INVALID_VALUE;
            }
        }
    }
    lectern_emu_stream * x = resolve(s, handle->stream);
    if (x == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
    // The math mode is copied now, so changing it or destroying the handle later doesn't alter
    // products already queued.
    const bool tf32_math = handle->math == CUBLAS_TF32_TENSOR_OP_MATH;
    op o;
    // The lambda is mutable because late appends to its own copy of batch and the loop sets a flag
    // in each product.
    o.fn = [batch, late, tf32_math]() mutable {
        if (late) late(batch);
        for (gemm_args & g : batch) {
            // TF32 rounding needs both inputs to be 32-bit; a product with an f16 input is
            // computed from the values as loaded.
            g.tf32_inputs = tf32_math && g.at == CUDA_R_32F && g.bt == CUDA_R_32F;
            gemm(g);
        }
    };
    const uint64_t n = enqueue(s, x, std::move(o));
    // Eager mode drains the stream up to this operation before returning. The lock is a
    // unique_lock, not a lock_guard, because drain_stream takes it as an argument.
    if (s.mode == lectern_emu_streams::eager) drain_stream(s, lock, x, n);
    return CUBLAS_STATUS_SUCCESS;
}

bool supported(cudaDataType t) { return t == CUDA_R_16F || t == CUDA_R_32F; }

}  // namespace

extern "C" {

cublasStatus_t cublasCreate_v2(cublasHandle_t * handle) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cublasCreate_v2", &code)) return cublasStatus_t(code);
    // Also catches a configuration with no devices, where index 0 is already out of range.
    if (current_device() >= int(s.devices.size())) return CUBLAS_STATUS_NOT_INITIALIZED;
    auto * h = new lectern_emu_cublas;
    // The device is fixed at creation: queue_gemms refuses the handle while another device is
    // current, and cublasSetStream_v2 refuses streams of other devices.
    h->device = current_device();
    s.blas.insert(h);
    *handle = h;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasDestroy_v2(cublasHandle_t handle) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    // Erasing first means only a registered handle is deleted; a second destroy finds nothing and
    // returns an error.
    if (!s.blas.erase(handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
    delete handle;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSetMathMode(cublasHandle_t handle, cublasMath_t mode) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cublasSetMathMode", &code)) return cublasStatus_t(code);
    if (!valid(s, handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
    handle->math = mode;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSetStream_v2(cublasHandle_t handle, cudaStream_t stream) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cublasSetStream_v2", &code)) return cublasStatus_t(code);
    if (!valid(s, handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
    // Null is accepted without a device check. Otherwise membership is tested before
    // stream->device is read, so a destroyed stream is not dereferenced.
    if (stream != nullptr && (!s.streams.count(stream) || stream->device != handle->device)) {
        fault(s, "cublasSetStream_v2: a stream of another device than the handle's");
        return CUBLAS_STATUS_INVALID_VALUE;
    }
    handle->stream = stream;
    return CUBLAS_STATUS_SUCCESS;
}

const char * cublasGetStatusString(cublasStatus_t status) {
    switch (status) {
        case CUBLAS_STATUS_SUCCESS: return "CUBLAS_STATUS_SUCCESS";
        case CUBLAS_STATUS_NOT_INITIALIZED: return "CUBLAS_STATUS_NOT_INITIALIZED";
        case CUBLAS_STATUS_ALLOC_FAILED: return "CUBLAS_STATUS_ALLOC_FAILED";
        case CUBLAS_STATUS_INVALID_VALUE: return "CUBLAS_STATUS_INVALID_VALUE";
        case CUBLAS_STATUS_ARCH_MISMATCH: return "CUBLAS_STATUS_ARCH_MISMATCH";
        case CUBLAS_STATUS_EXECUTION_FAILED: return "CUBLAS_STATUS_EXECUTION_FAILED";
        case CUBLAS_STATUS_INTERNAL_ERROR: return "CUBLAS_STATUS_INTERNAL_ERROR";
        case CUBLAS_STATUS_NOT_SUPPORTED: return "CUBLAS_STATUS_NOT_SUPPORTED";
        default: return "CUBLAS_STATUS_UNKNOWN";
    }
}

cublasStatus_t cublasSgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                              int k, const float * alpha, const float * A, int lda, const float * B, int ldb,
                              const float * beta, float * C, int ldc) {
    return queue_gemms("cublasSgemm_v2", handle,
                       {{transa, transb, m, n, k, *alpha, *beta, A, CUDA_R_32F, lda, B, CUDA_R_32F, ldb, C, CUDA_R_32F,
                         ldc, false}});
}

cublasStatus_t cublasGemmEx(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                            int k, const void * alpha, const void * A, cudaDataType Atype, int lda, const void * B,
                            cudaDataType Btype, int ldb, const void * beta, void * C, cudaDataType Ctype, int ldc,
                            cublasComputeType_t compute, cublasGemmAlgo_t algo) {
    // The type check has to come first, since load, store and type_size treat whatever isn't f16
    // as float.
    if (!supported(Atype) || !supported(Btype) || !supported(Ctype)) return CUBLAS_STATUS_NOT_SUPPORTED;
    return queue_gemms("cublasGemmEx", handle,
                       {{transa, transb, m, n, k, scalar(alpha, compute), scalar(beta, compute), A, Atype, lda, B,
                         Btype, ldb, C, Ctype, ldc, compute == CUBLAS_COMPUTE_16F}});
}

cublasStatus_t cublasGemmStridedBatchedEx(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                                          int m, int n, int k, const void * alpha, const void * A, cudaDataType Atype,
                                          int lda, long long strideA, const void * B, cudaDataType Btype, int ldb,
                                          long long strideB, const void * beta, void * C, cudaDataType Ctype, int ldc,
                                          long long strideC, int batch, cublasComputeType_t compute,
                                          cublasGemmAlgo_t algo) {
    if (!supported(Atype) || !supported(Btype) || !supported(Ctype) || batch < 0) return CUBLAS_STATUS_NOT_SUPPORTED;
    std::vector<gemm_args> all;
    // Strides count elements, so they are scaled by the type size: with strideA = 16 and f16 data,
    // product 2 starts 16 * 2 * 2 = 64 bytes in. Expanding every product here lets queue_gemms
    // check each one's operands.
    for (int b = 0; b < batch; ++b) {
        all.push_back({transa, transb, m, n, k, scalar(alpha, compute), scalar(beta, compute),
                       static_cast<const char *>(A) + strideA * b * type_size(Atype), Atype, lda,
                       static_cast<const char *>(B) + strideB * b * type_size(Btype), Btype, ldb,
                       static_cast<char *>(C) + strideC * b * type_size(Ctype), Ctype, ldc,
                       compute == CUBLAS_COMPUTE_16F});
    }
    return queue_gemms("cublasGemmStridedBatchedEx", handle, all);
}

cublasStatus_t cublasGemmBatchedEx(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                                   int n, int k, const void * alpha, const void * const A[], cudaDataType Atype,
                                   int lda, const void * const B[], cudaDataType Btype, int ldb, const void * beta,
                                   void * const C[], cudaDataType Ctype, int ldc, int batch,
                                   cublasComputeType_t compute, cublasGemmAlgo_t algo) {
    if (!supported(Atype) || !supported(Btype) || !supported(Ctype) || batch < 0) return CUBLAS_STATUS_NOT_SUPPORTED;
    // The pointer arrays are device memory, written by work queued before this call: they are
    // read when the products run on the stream, as the device reads them.
    {
        // The inner scope releases the mutex before queue_gemms locks it again; holding it across
        // that call would deadlock.
        state & s = st();
        std::lock_guard<std::mutex> lock(s.mu);
        // Covers the pointer arrays themselves, not the matrices they point to, whose addresses
        // may not be written yet.
        const size_t bytes = sizeof(void *) * size_t(batch);
        if (batch > 0 && (!device_may_use(s, A, bytes, handle->device) || !device_may_use(s, B, bytes, handle->device) ||
                          !device_may_use(s, C, bytes, handle->device))) {
            fault(s, "cublasGemmBatchedEx: a pointer array is not memory the handle's device may use");
            return CUBLAS_STATUS_INVALID_VALUE;
        }
    }
    const gemm_args shape{transa, transb, m, n, k, scalar(alpha, compute), scalar(beta, compute), nullptr, Atype, lda,
                          nullptr, Btype, ldb, nullptr, Ctype, ldc, compute == CUBLAS_COMPUTE_16F};
    // Only the addresses of the arrays are captured, so the arrays must stay allocated and
    // unchanged until the stream has run this operation.
    return queue_gemms("cublasGemmBatchedEx", handle, {}, [shape, A, B, C, batch](std::vector<gemm_args> & all) {
        for (int i = 0; i < batch; ++i) {
            gemm_args g = shape;
            g.A = A[i];
            g.B = B[i];
            g.C = C[i];
            all.push_back(g);
        }
    });
}

}  // extern "C"

// These accessors read the handle directly, without a lookup, so it must be a live one.
cudaStream_t lectern_emu_cublas_stream(cublasHandle_t handle) { return handle->stream; }
cublasMath_t lectern_emu_cublas_math(cublasHandle_t handle) { return handle->math; }
int lectern_emu_cublas_device(cublasHandle_t handle) { return handle->device; }

void * lectern_emu_cublas_open() {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "dlopen:cublas", &code)) return nullptr;
    static int token;
    return &token;
}

void * lectern_emu_cublas_symbol(const char * name) {
    static const struct {
        const char * name;
        void * fn;
    } kSymbols[] = {
        {"cublasCreate_v2", reinterpret_cast<void *>(&cublasCreate_v2)},
        {"cublasDestroy_v2", reinterpret_cast<void *>(&cublasDestroy_v2)},
        {"cublasSetMathMode", reinterpret_cast<void *>(&cublasSetMathMode)},
        {"cublasSetStream_v2", reinterpret_cast<void *>(&cublasSetStream_v2)},
        {"cublasGetStatusString", reinterpret_cast<void *>(&cublasGetStatusString)},
        {"cublasSgemm_v2", reinterpret_cast<void *>(&cublasSgemm_v2)},
        {"cublasGemmEx", reinterpret_cast<void *>(&cublasGemmEx)},
        {"cublasGemmStridedBatchedEx", reinterpret_cast<void *>(&cublasGemmStridedBatchedEx)},
        {"cublasGemmBatchedEx", reinterpret_cast<void *>(&cublasGemmBatchedEx)},
    };
    // Names must match exactly, including the _v2 suffix, and an unknown one gives null as dlsym
    // does. An emulated call missing from the table can't be found through this lookup.
    for (const auto & s : kSymbols) {
        if (strcmp(s.name, name) == 0) return s.fn;
    }
    return nullptr;
}
