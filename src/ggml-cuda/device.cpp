// Start-up of the CUDA backend: the devices, their capabilities, the default row split, eight
// streams and a cuBLAS handle per device; the device switch and the device queries.
#include "ggml-cuda/device.h"

#include <algorithm>
#include <cstdio>

#include "ggml-cuda/backend.h"
#include "ggml-cuda/errors.h"
#include "ggml-cuda/dispatch.h"

// These tables are the state start-up fills and the rest of the backend reads. ggml_init_cublas
// counts the devices, loads the driver functions, queries each device, probes it for kernel code,
// opens cuBLAS, then creates streams and handles. Each step relies on the ones before it, and
// registration with the rest of the library comes last. The count is -1 until start-up has asked
// the runtime, and 0 if that query fails.
int g_device_count = -1;
ggml_cuda_device_caps g_device_caps[GGML_CUDA_MAX_DEVICES] = {};
float g_tensor_split[GGML_CUDA_MAX_DEVICES] = {};
cudaStream_t g_cudaStreams[GGML_CUDA_MAX_DEVICES][GGML_CUDA_MAX_STREAMS] = {};
cublasHandle_t g_cublas_handles[GGML_CUDA_MAX_DEVICES] = {};
int g_main_device = 0;
bool g_use_mul_mat_q = false;
// Set on every return path of start-up, successful or not, so start-up runs once; g_cublas_loaded
// tells how it ended.
bool g_cublas_initialized = false;
bool g_cublas_loaded = false;

namespace lectern::cuda {

namespace {

void rt(const device_set & d, cudaError_t err, const char * text, int line) {
    if (err != cudaSuccess) d.report(text, d.fn_name, line, cudaGetErrorString(err));
}
void drv(const device_set & d, CUresult result, const char * text, int line) {
    if (result != CUDA_SUCCESS) {
        const char * message = nullptr;
        cuGetErrorString(result, &message);
        d.report(text, d.fn_name, line, message != nullptr ? message : "unknown driver error");
    }
}
// format names the handle table once (%s), as the generation's source spells the call.
void blas(const device_set & d, cublasStatus_t status, const char * format, int line) {
    if (status != CUBLAS_STATUS_SUCCESS) {
        char text[160];
        snprintf(text, sizeof text, format, d.handles_name);
        d.report(text, d.fn_name, line, cublasGetStatusString(status));
    }
}

}  // namespace

// Both macros expect a device_set named d in scope. The # operator takes the argument unexpanded,
// so a report shows cuDeviceGet(...) rather than the g_driver member it expands to.
#define SET_RT(call) rt(d, (call), #call, __LINE__)
#define SET_CU(call) drv(d, (call), #call, __LINE__)

bool has_kernel_image(const device_set & d, int id) {
    d.set_device(id);
    cudaFuncAttributes attr;
    const cudaError_t err = cudaFuncGetAttributes(&attr, image_probe_kernel());
    // Only these two errors mean that the device lacks an image. The runtime remembers its last
    // error, so it is cleared here lest a later query pick it up; other errors end the process in
    // rt.
    if (err == cudaErrorNoKernelImageForDevice || err == cudaErrorInvalidDeviceFunction) {
        (void) cudaGetLastError();
        return false;
    }
    rt(d, err, "cudaFuncGetAttributes(&attr, image_probe_kernel())", __LINE__);
    return true;
}

void query_devices(const device_set & d) {
    int64_t total_vram = 0;
    for (int id = 0; id < *d.count; ++id) {
        CUdevice device;
        SET_CU(cuDeviceGet(&device, id));
        int device_vmm = 0;
        SET_CU(cuDeviceGetAttribute(&device_vmm, CU_DEVICE_ATTRIBUTE_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED, device));
        // Without VMM the granularity is not written and keeps the zero it was initialised with.
        if (device_vmm) {
            CUmemAllocationProp alloc_prop = {};
            alloc_prop.type = CU_MEM_ALLOCATION_TYPE_PINNED;
            alloc_prop.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
            alloc_prop.location.id = id;
            SET_CU(cuMemGetAllocationGranularity(&d.caps[id].vmm_granularity, &alloc_prop,
                                                 CU_MEM_ALLOC_GRANULARITY_RECOMMENDED));
        }
        d.caps[id].vmm_supported = device_vmm != 0;

        cudaDeviceProp prop;
        SET_RT(cudaGetDeviceProperties_v2(&prop, id));
        fprintf(stderr, "  Device %d: %s, compute capability %d.%d, VMM: %s\n", id, prop.name, prop.major, prop.minor,
                device_vmm ? "yes" : "no");

        // Stores the memory of the devices before this one, so after the division each entry is
        // where the device's share starts, not its size. Devices of 8 and 24 GiB give 0 and 8,
        // then 0 and 0.25 of the 32 GiB total.
        d.split[id] = float(total_vram);
        d.caps[id].compute_capability = 100 * prop.major + 10 * prop.minor;
        d.caps[id].shared_mem_per_block = prop.sharedMemPerBlock;
        total_vram += int64_t(prop.totalGlobalMem);
    }
    // The total is complete only after the first loop, hence a second pass. With no devices
    // neither loop runs, so nothing is divided by zero.
    for (int id = 0; id < *d.count; ++id) {
        d.split[id] /= float(total_vram);
    }
}

void create_streams(const device_set & d) {
    for (int id = 0; id < *d.count; ++id) {
        // Streams and cuBLAS handles belong to the device that is current when they are created.
        d.set_device(id);
        for (int is = 0; is < GGML_CUDA_MAX_STREAMS; ++is) {
            SET_RT(cudaStreamCreateWithFlags(&d.streams[id][is], 0x01));
        }
        blas(d, cublasCreate_v2(&d.handles[id]), "cublasCreate_v2(&%s[id])", __LINE__);
        blas(d, cublasSetMathMode(d.handles[id], CUBLAS_TF32_TENSOR_OP_MATH),
             "cublasSetMathMode(%s[id], CUBLAS_TF32_TENSOR_OP_MATH)", __LINE__);
    }
}

}  // namespace lectern::cuda

namespace {

// The initialisers follow the field order of device_set. Failures in the shared helpers are
// reported under the start-up's name, not the helper's.
const lectern::cuda::device_set kCurrentDevices = {
    &g_device_count, g_device_caps, g_tensor_split, g_cudaStreams, g_cublas_handles,
    ggml_cuda_set_device, ggml_cuda_report_error, "ggml_init_cublas", "g_cublas_handles",
};

}  // namespace

// Both tests are needed: g_cublas_loaded is also true after a start-up that found zero devices,
// and the count stays positive when start-up rejects the devices.
bool lectern::cuda::usable() { return g_cublas_loaded && g_device_count > 0; }

void ggml_cuda_set_device(const int device) {
    int current_device;
    CUDA_CHECK(cudaGetDevice(&current_device));
    if (device == current_device) {
        return;
    }
    CUDA_CHECK(cudaSetDevice(device));
}

// The guard is a plain bool without a lock, so the first call must finish before other threads use
// the tables.
void ggml_init_cublas(void) {
    if (g_cublas_initialized) {
        return;
    }
    if (cudaGetDeviceCount(&g_device_count) != cudaSuccess) {
        // No runtime, driver or device: a normal outcome, and a quiet one.
        (void) cudaGetLastError();
        g_device_count = 0;
        g_cublas_initialized = true;
        g_cublas_loaded = false;
        return;
    }

    fprintf(stderr, "%s: found %d CUDA devices:\n", __func__, g_device_count);
    if (g_device_count > GGML_CUDA_MAX_DEVICES) {
        fprintf(stderr, "%s: warning: only the first %d CUDA devices are used\n", __func__, GGML_CUDA_MAX_DEVICES);
        g_device_count = GGML_CUDA_MAX_DEVICES;
    }
    if (g_device_count > 0) {
        // Must precede query_devices, whose driver calls go through the table filled here.
        lectern::cuda::load_driver();
    }

    lectern::cuda::query_devices(kCurrentDevices);

    // A device without code of this build would fail its first kernel: use none then (the
    // library runs on the CPU), and say which and why.
    bool images = true;
    // The loop goes on after a miss so that each device without code is named; a single one is
    // enough to turn all of them off.
    for (int id = 0; id < g_device_count; ++id) {
        if (!lectern::cuda::has_kernel_image(kCurrentDevices, id)) {
            const int cc = g_device_caps[id].compute_capability;
            // Undoes the packing of query_devices: 860 prints as 8.6.
            fprintf(stderr,
                    "%s: warning: device %d (compute capability %d.%d) has no code in this build; "
                    "CUDA devices are not used\n",
                    __func__, id, cc / 100, cc % 100 / 10);
            images = false;
        }
    }
    const char * why = nullptr;
    // cuBLAS is opened only when there is a device to use it, and before create_streams, which
    // calls through its table.
    if (images && g_device_count > 0 && !lectern::cuda::load_cublas(&why)) {
        fprintf(stderr, "%s: warning: cuBLAS could not be loaded (%s); CUDA devices are not used\n", __func__, why);
        images = false;
    }
    if (!images) {
        g_cublas_initialized = true;
        g_cublas_loaded = false;
        return;
    }

    lectern::cuda::create_streams(kCurrentDevices);

    g_cublas_initialized = true;
    g_cublas_loaded = true;
    // Comes after the flags are set, because the hook's placement test refuses nodes while
    // g_cublas_loaded is false.
    if (g_device_count > 0) {
        // The devices join the backend registry, where the model runtime finds them, and the
        // executor offers its nodes to the hook.
        lectern::cuda::register_devices();
        ggml_set_device_hooks(&lectern::cuda::hooks);
    }
}

bool ggml_cublas_loaded(void) { return g_cublas_loaded; }

// Asks the runtime instead of reading g_device_count, so it works before start-up; a positive
// answer does not mean that start-up accepted the devices.
int ggml_cuda_get_device_count(void) {
    int device_count;
    if (cudaGetDeviceCount(&device_count) != cudaSuccess) {
        (void) cudaGetLastError();
        return 0;
    }
    return std::min(device_count, GGML_CUDA_MAX_DEVICES);
}

void ggml_cuda_get_device_description(int device, char * description, size_t description_size) {
    cudaDeviceProp prop;
    CUDA_CHECK(cudaGetDeviceProperties_v2(&prop, device));
    snprintf(description, description_size, "%s", prop.name);
}

void ggml_cuda_set_mul_mat_q(const bool mul_mat_q) { g_use_mul_mat_q = mul_mat_q; }

bool ggml_cuda_can_mul_mat(const struct ggml_tensor * src0, const struct ggml_tensor * src1,
                           const struct ggml_tensor * dst) {
    // With zero devices the count query succeeded but there is nowhere to run.
    return lectern::cuda::can_mul_mat(lectern::cuda::usable(), src0, src1, dst);
}
