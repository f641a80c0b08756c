// The runtime's devices, from the backend registry.
#include "llama/llama-devices.h"

#include "ggml/backend/registry.h"

namespace {

// Devices are addressed by their position in the registry's list, from 0 up to
// llama_device_count() - 1. A negative index gives null here, because the cast to size_t would
// turn -1 into a huge position.
const lectern_backend_device * device_at(int i) { return i >= 0 ? lectern_backend_dev_get(size_t(i)) : nullptr; }

}  // namespace

int llama_device_count(void) { return int(lectern_backend_dev_count()); }

ggml_backend_buffer_type_t llama_host_buffer_type(void) {
    const lectern_backend_device * d = device_at(0);
    ggml_backend_buffer_type_t buft = nullptr;
    // Device 0 alone decides. A family need not provide this hook, so the pointer is tested before
    // the call.
    if (d != nullptr && d->family != nullptr && d->family->host_buffer_type != nullptr) {
        buft = d->family->host_buffer_type();
    }
    // A hook that returned null ends up here too, just like a missing one.
    return buft ? buft : ggml_backend_cpu_buffer_type();
}

ggml_backend_buffer_type_t llama_device_buffer_type(int gpu) {
    const lectern_backend_device * d = device_at(gpu);
    ggml_backend_buffer_type_t buft = d ? ggml_backend_reg_get_default_buffer_type(d->reg_index) : nullptr;
    return buft ? buft : llama_host_buffer_type();
}

ggml_backend_buffer_type_t llama_split_buffer_type(int main_gpu, const float * tensor_split) {
    const lectern_backend_device * d = device_at(0);
    ggml_backend_buffer_type_t buft = nullptr;
    // The count is tested first because d is read without a null test. main_gpu matters only in
    // the fallback below.
    if (llama_device_count() > 1 && d->family != nullptr && d->family->split_buffer_type != nullptr) {
        buft = d->family->split_buffer_type(tensor_split);
    }
    return buft ? buft : llama_device_buffer_type(main_gpu);
}

void llama_device_memory(int device, size_t * free, size_t * total) {
    *free = 0;
    *total = 0;
    const lectern_backend_device * d = device_at(device);
    if (d != nullptr && d->family != nullptr && d->family->get_memory != nullptr) {
        // The family takes d->number, whereas registry calls take d->reg_index; the two must not
        // be swapped.
        d->family->get_memory(d->number, free, total);
    }
}

const char * llama_device_name(int device) {
    const lectern_backend_device * d = device_at(device);
    // An index without a device gives an empty string, not null.
    return d ? ggml_backend_reg_get_name(d->reg_index) : "";
}

ggml_backend_t llama_device_backend_init(int device) {
    const lectern_backend_device * d = device_at(device);
    return d ? ggml_backend_reg_init_backend(d->reg_index, "") : nullptr;
}

void llama_devices_set_mul_mat_q(bool enable) {
    // once for each family, in the order its first device was registered
    const int n = llama_device_count();
    for (int i = 0; i < n; ++i) {
        const lectern_device_family * family = device_at(i)->family;
        // Starting as true skips both the scan and the call for a family without the switch. With
        // families A, A, B, the calls happen at i = 0 and i = 2; at i = 1 the scan finds A at j =
        // 0.
        bool seen = family == nullptr || family->set_mul_mat_q == nullptr;
        for (int j = 0; j < i && !seen; ++j) seen = device_at(j)->family == family;
        if (!seen) family->set_mul_mat_q(enable);
    }
}
