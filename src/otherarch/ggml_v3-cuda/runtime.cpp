// The v3 CUDA code's device runtime: start-up, the switches the v3 llama runtime sets while
// loading, pinned host memory, the offload test for matrix products, and the v3 pools. Device
// discovery, streams, handles and the pool logic are shared with the current backend; only the
// tables and the way failures are reported are v3's own.
#include "otherarch/ggml_v3-cuda/runtime.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/check.h"

int g_device_count_v3 = -1;
bool g_cublas_initialized_v3 = false;
bool g_cublas_loaded_v3 = false;
ggml_cuda_device_caps g_device_caps_v3[GGML_V3_CUDA_MAX_DEVICES] = {};
float g_tensor_split_v3[GGML_V3_CUDA_MAX_DEVICES] = {};
int g_main_device_v3 = 0;
bool g_use_mul_mat_q_v3 = false;
cudaStream_t g_cudaStreams_v3[GGML_V3_CUDA_MAX_DEVICES][GGML_CUDA_MAX_STREAMS] = {};
cublasHandle_t g_cublas_handles_v3[GGML_V3_CUDA_MAX_DEVICES] = {};
CUdeviceptr g_cuda_pool_addr_v3[GGML_V3_CUDA_MAX_DEVICES] = {};
size_t g_cuda_pool_size_v3[GGML_V3_CUDA_MAX_DEVICES] = {};
size_t g_cuda_pool_used_v3[GGML_V3_CUDA_MAX_DEVICES] = {};
ggml_cuda_pool_slot g_cuda_pool_slots_v3[GGML_V3_CUDA_MAX_DEVICES][MAX_CUDA_BUFFERS] = {};

namespace {

constexpr const char * kSourceName = "otherarch/ggml_v3-cuda";
constexpr lectern::core::check_site kSite{"GGML_V3_ASSERT", kSourceName};

std::atomic<bool> g_cuda_pool_busy_v3{false};

const lectern::cuda::pool_voice kVoice = {
    ggml_v3_cuda_report_error,
    ggml_v3_cuda_assert_fail,
    ggml_v3_cuda_set_device,
    "ggml_v3_cuda_pool_malloc_vmm",
    "ggml_v3_cuda_pool_malloc_leg",
    "ggml_v3_cuda_pool_free_leg",
    "g_cuda_pool_size_v3[device] + reserve_size <= CUDA_POOL_VMM_MAX_SIZE",
    "g_cuda_pool_addr_v3[device] != 0",
    "ptr == (void *) (g_cuda_pool_addr_v3[device] + g_cuda_pool_used_v3[device])",
    "WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS_V3\n",
};

const lectern::cuda::pool_set kPools = {
    g_cuda_pool_addr_v3, g_cuda_pool_used_v3, g_cuda_pool_size_v3, g_cuda_pool_slots_v3, g_device_caps_v3,
    &g_use_mul_mat_q_v3, &g_cuda_pool_busy_v3, &kVoice,
};

const lectern::cuda::device_set kDevices = {
    &g_device_count_v3, g_device_caps_v3, g_tensor_split_v3, g_cudaStreams_v3, g_cublas_handles_v3,
    ggml_v3_cuda_set_device, ggml_v3_cuda_report_error, "ggml_v3_init_cublas", "g_cublas_handles_v3",
};

}  // namespace

void ggml_v3_cuda_assert_fail(int line, const char * cond) { lectern::core::check_fail(kSite, line, cond); }

void ggml_v3_cuda_report_error(const char * call_text, const char * function_name, int line, const char * error_text) {
    int device = -1;  // stays -1 when even this query fails
    (void) cudaGetDevice(&device);
    fprintf(stderr, "CUDA error: %s\n", error_text);
    fprintf(stderr, "  current device: %d, in function %s at %s:%d\n", device, function_name, kSourceName, line);
    fprintf(stderr, "  %s\n", call_text);
    ggml_v3_cuda_assert_fail(__LINE__, "!\"CUDA error\"");
}

void ggml_v3_cuda_set_device(const int device) {
    int current_device;
    CUDA_V3_CHECK(cudaGetDevice(&current_device));
    if (device == current_device) {
        return;
    }
    CUDA_V3_CHECK(cudaSetDevice(device));
}

void * ggml_v3_cuda_pool_acquire(int device, size_t size, size_t * actual_size) {
    return lectern::cuda::pool_acquire(kPools, device, size, actual_size);
}

void ggml_v3_cuda_pool_release(int device, void * ptr, size_t actual_size) {
    lectern::cuda::pool_release(kPools, device, ptr, actual_size);
}

void ggml_v3_init_cublas(void) {
    if (g_cublas_initialized_v3) {
        return;
    }
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) {
        // No runtime, driver or device: a normal outcome, and a silent one.
        (void) cudaGetLastError();
        g_cublas_initialized_v3 = true;
        g_cublas_loaded_v3 = false;
        return;
    }
    g_device_count_v3 = count;
    GGML_V3_CUDA_ASSERT(g_device_count_v3 <= GGML_V3_CUDA_MAX_DEVICES);

    // A device without code of this build (below the lowest architecture built) would fail its
    // first launch: it is not counted. Devices are numbered by the runtime, so the devices used are
    // those before the first such one.
    int usable = 0;
    while (usable < count && lectern::cuda::has_kernel_image(kDevices, usable)) ++usable;
    g_device_count_v3 = usable;

    fprintf(stderr, "%s: found %d CUDA devices:\n", __func__, g_device_count_v3);
    if (g_device_count_v3 > 0) {
        lectern::cuda::load_driver();
    }
    lectern::cuda::query_devices(kDevices);

    const char * why = nullptr;
    if (g_device_count_v3 > 0 && !lectern::cuda::load_cublas(&why)) {
        fprintf(stderr, "%s: warning: cuBLAS could not be loaded (%s); CUDA devices are not used\n", __func__, why);
        g_cublas_initialized_v3 = true;
        g_cublas_loaded_v3 = false;
        return;
    }
    lectern::cuda::create_streams(kDevices);

    g_cublas_initialized_v3 = true;
    g_cublas_loaded_v3 = true;
}

bool ggml_v3_cublas_loaded(void) { return g_cublas_loaded_v3; }

int ggml_v3_cuda_get_device_count(void) {
    int device_count;
    if (cudaGetDeviceCount(&device_count) != cudaSuccess) {
        (void) cudaGetLastError();
        return 0;
    }
    return device_count;
}

void ggml_v3_cuda_get_device_description(int device, char * description, size_t description_size) {
    cudaDeviceProp prop;
    CUDA_V3_CHECK(cudaGetDeviceProperties_v2(&prop, device));
    snprintf(description, description_size, "%s", prop.name);
}

void ggml_v3_cuda_set_main_device(const int main_device) {
    // A negative index is refused like one past the last device: the tables have no entry for it.
    if (main_device < 0 || main_device >= g_device_count_v3) {
        fprintf(stderr, "warning: cannot set main_device=%d because there are only %d devices. Using device %d instead.\n",
                main_device, g_device_count_v3, g_main_device_v3);
        return;
    }
    if (main_device == g_main_device_v3 || g_device_count_v3 <= 1) {
        return;
    }
    g_main_device_v3 = main_device;
    cudaDeviceProp prop;
    CUDA_V3_CHECK(cudaGetDeviceProperties_v2(&prop, g_main_device_v3));
    fprintf(stderr, "%s: using device %d (%s) as main device\n", __func__, g_main_device_v3, prop.name);
}

void ggml_v3_cuda_set_tensor_split(const float * tensor_split) {
    if (tensor_split == nullptr) {
        return;
    }
    bool all_zero = true;
    for (int i = 0; i < g_device_count_v3; ++i) {
        if (tensor_split[i] != 0.0f) {
            all_zero = false;
            break;
        }
    }
    if (all_zero) {
        return;
    }
    float split_sum = 0.0f;
    for (int i = 0; i < g_device_count_v3; ++i) split_sum += tensor_split[i];
    if (split_sum == 0.0f) {
        // Fractions of a zero total would be undefined: the split in force stays.
        fprintf(stderr, "warning: tensor split weights sum to zero; keeping the current split\n");
        return;
    }
    float acc = 0.0f;
    for (int i = 0; i < g_device_count_v3; ++i) {
        g_tensor_split_v3[i] = acc;
        acc += tensor_split[i];
    }
    for (int i = 0; i < g_device_count_v3; ++i) g_tensor_split_v3[i] /= split_sum;
}

void ggml_v3_cuda_set_mul_mat_q(const bool mul_mat_q) { g_use_mul_mat_q_v3 = mul_mat_q; }

void * ggml_v3_cuda_host_malloc(size_t size) {
    if (getenv("GGML_V3_CUDA_NO_PINNED") != nullptr) {
        return nullptr;
    }
    void * ptr = nullptr;
    const cudaError_t err = cudaMallocHost(&ptr, size);
    if (err != cudaSuccess) {
        (void) cudaGetLastError();
        fprintf(stderr, "WARNING: failed to allocate %.2f MB of pinned memory: %s\n", size / 1024.0 / 1024.0,
                cudaGetErrorString(err));
        return nullptr;
    }
    return ptr;
}

void ggml_v3_cuda_host_free(void * ptr) { CUDA_V3_CHECK(cudaFreeHost(ptr)); }

bool ggml_v3_cuda_can_mul_mat(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                              struct ggml_v3_tensor * dst) {
    // Loaded with no device means the count query succeeded but there is nowhere to run.
    if (!g_cublas_loaded_v3 || g_device_count_v3 <= 0) return false;
    const bool src0_ok = src0->type == GGML_V3_TYPE_F32 || src0->type == GGML_V3_TYPE_F16 ||
                         ggml_v3_is_quantized(src0->type);
    return src0_ok && src1->type == GGML_V3_TYPE_F32 && dst->type == GGML_V3_TYPE_F32 && dst->ne[0] >= 32 &&
           dst->ne[1] >= 32 && src1->ne[0] >= 32;
}
