// Devices in the backend registry. A device backend's start-up registers one registry entry per
// usable device (a name, a constructor and the device's buffer type, as any backend) through
// lectern_backend_register_device, together with the services of its family that the backend
// records do not carry. The model runtime finds devices, their buffer types and their backends
// here and names no device backend. Without a device nothing is registered, and the registry's
// public answers stay those of a build without device support: the queries below do not add the
// built-in CPU entry.
#pragma once

#include <cstddef>

#include "ggml-backend.h"

// What one family of devices (one device backend) offers beyond its backends and buffer types.
// Every slot is optional (null: the family has no such thing).
struct lectern_device_family {
    // Free and total memory of the family's device `number`.
    void (*get_memory)(int number, size_t * free, size_t * total);
    // Host memory the family's devices read fastest (pinned memory, for instance).
    ggml_backend_buffer_type_t (*host_buffer_type)(void);
    // Matrices split by rows over all the family's devices in the given proportions (16 weights,
    // or null for the family's own split).
    ggml_backend_buffer_type_t (*split_buffer_type)(const float * tensor_split);
    // Whether the family's matrix products may use its quantized kernels; process-wide.
    void (*set_mul_mat_q)(bool enable);
};

struct lectern_backend_device {
    size_t reg_index;  // the device's entry in the backend registry
    int    number;     // the device's number in its family, as the family's services take it
    const struct lectern_device_family * family;
};

// Registers the backend of a device with ggml_backend_register (the constructor is later called
// with its parameter text and user_data) and lists it as the next device.
void lectern_backend_register_device(const char * name, ggml_backend_init_fn init_fn, ggml_backend_buffer_type_t buft,
                                     void * user_data, int number, const struct lectern_device_family * family);

// Devices in the order they were registered: their count, and device i (null when i is not below
// the count).
size_t lectern_backend_dev_count(void);
const struct lectern_backend_device * lectern_backend_dev_get(size_t i);
