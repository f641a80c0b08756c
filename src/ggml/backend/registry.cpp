// The backend registry: a fixed table of named backend constructors with their default buffer
// types, holding the built-in CPU entry, and the devices among its entries.
#define GGML_ASSERT_FILE "ggml-backend"

#include "ggml/backend/registry.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ggml-backend.h"
#include "ggml/ggml-impl.h"

namespace {

// One named constructor. The name is held in place, while user_data is kept as a bare pointer and
// handed to init_fn at each construction, so it must stay valid that long.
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

// Called at the start of each registry query, so the CPU entry appears on first use.
// ggml_backend_register does not call it: a backend registered before any query takes index 0 and
// the CPU comes after it.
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
    // Zeroing first guarantees a terminator, since strncpy adds none when it fills its limit;
    // names are cut to 127 characters.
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

// Returns the first exact, case-sensitive match, so of two entries with one name the earlier wins.
// SIZE_MAX means not found.
size_t ggml_backend_reg_find_by_name(const char * name) {
    add_builtin();
    for (size_t i = 0; i < ggml_backend_registry_count; ++i) {
        if (strcmp(registry[i].name, name) == 0) return i;
    }
    return SIZE_MAX;
}

// Takes "name" or "name:params" and splits at the first colon: "CPU:a:b" gives the name "CPU" and
// the parameters "a:b". An unknown name yields null.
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
    // Cuts to the same 127 characters that registration keeps, so an overlong name still finds its
    // entry, and leaves room for the terminator.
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

// Unlike the lookup by text, a bad index here is a caller error and asserts.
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

// ---- devices ----

namespace {

// Filled from the front in step with n_devices. Each device also takes a registry slot, and the
// registry has the same capacity, so its assertion fires before this array can overflow.
lectern_backend_device devices[GGML_MAX_BACKENDS_REG];
size_t                 n_devices = 0;

}  // namespace

void lectern_backend_register_device(const char * name, ggml_backend_init_fn init_fn, ggml_backend_buffer_type_t buft,
                                     void * user_data, int number, const lectern_device_family * family) {
    ggml_backend_register(name, init_fn, buft, user_data);
    // The entry just added is the last one, hence count - 1; this must directly follow the
    // registration. With one earlier entry, the device gets reg_index 1.
    devices[n_devices++] = {ggml_backend_registry_count - 1, number, family};
}

size_t lectern_backend_dev_count(void) { return n_devices; }

const lectern_backend_device * lectern_backend_dev_get(size_t i) { return i < n_devices ? &devices[i] : nullptr; }
