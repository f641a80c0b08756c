// The runtime's devices come from the backend registry: with none, everything is host memory and
// the registry is left as a build without devices has it; with a registered family, its buffer
// types, backends and services are the ones the runtime uses. Each case registers entries for good,
// so it runs in a child process of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ggml-backend.h"
#include "ggml/backend/registry.h"
#include "llama/llama-devices.h"

namespace {

#define CHECK(cond)                                       \
    do {                                                  \
        if (!(cond)) {                                    \
            fprintf(stderr, "check failed: %s\n", #cond); \
            exit(1);                                      \
        }                                                 \
    } while (0)

ggml_backend_buffer_type g_device_buft[2];
ggml_backend_buffer_type g_host_buft;
ggml_backend_buffer_type g_split_buft;
int g_init_device = -1;
const float * g_split_arg = nullptr;
int g_mmq_calls = 0;
bool g_mmq = false;

ggml_backend_t fake_init(const char *, void * user_data) {
    g_init_device = int(intptr_t(user_data));
    return ggml_backend_cpu_init();
}
void fake_memory(int number, size_t * free, size_t * total) {
    *free = 1;
    *total = size_t(number + 1) << 30;
}
ggml_backend_buffer_type_t fake_host() { return &g_host_buft; }
ggml_backend_buffer_type_t fake_split(const float * tensor_split) {
    g_split_arg = tensor_split;
    return &g_split_buft;
}
void fake_mul_mat_q(bool enable) {
    ++g_mmq_calls;
    g_mmq = enable;
}
const lectern_device_family kFamily = {fake_memory, fake_host, fake_split, fake_mul_mat_q};

class LlamaDevices : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void no_device() {
    ggml_backend_buffer_type_t cpu = ggml_backend_cpu_buffer_type();
    CHECK(llama_device_count() == 0);
    CHECK(llama_host_buffer_type() == cpu);
    for (int gpu : {-1, 0, 1}) CHECK(llama_device_buffer_type(gpu) == cpu);
    const float split[16] = {1, 1};
    CHECK(llama_split_buffer_type(0, split) == cpu);
    CHECK(llama_device_backend_init(0) == nullptr);
    size_t free = 7, total = 7;
    llama_device_memory(0, &free, &total);
    CHECK(free == 0 && total == 0);
    llama_devices_set_mul_mat_q(true);
    // None of that queried the registry: a backend registered now still comes before the
    // built-in CPU entry.
    ggml_backend_register("X", fake_init, &g_device_buft[0], nullptr);
    CHECK(ggml_backend_reg_find_by_name("X") == 0);
    CHECK(ggml_backend_reg_find_by_name("CPU") == 1);
    exit(0);
}

void two_devices() {
    const float split[16] = {3, 1};
    lectern_backend_register_device("DEV0", fake_init, &g_device_buft[0], nullptr, 0, &kFamily);
    CHECK(llama_device_count() == 1);
    // One device: nothing to split over.
    CHECK(llama_split_buffer_type(0, split) == &g_device_buft[0]);
    CHECK(g_split_arg == nullptr);

    lectern_backend_register_device("DEV1", fake_init, &g_device_buft[1], reinterpret_cast<void *>(intptr_t(1)),
                                    1, &kFamily);
    CHECK(llama_device_count() == 2);
    CHECK(llama_host_buffer_type() == &g_host_buft);
    CHECK(llama_device_buffer_type(0) == &g_device_buft[0]);
    CHECK(llama_device_buffer_type(1) == &g_device_buft[1]);
    CHECK(llama_device_buffer_type(2) == &g_host_buft);
    CHECK(llama_device_buffer_type(-1) == &g_host_buft);
    CHECK(llama_split_buffer_type(0, split) == &g_split_buft);
    CHECK(g_split_arg == split);

    size_t free = 0, total = 0;
    llama_device_memory(1, &free, &total);
    CHECK(free == 1 && total == size_t(2) << 30);
    CHECK(strcmp(llama_device_name(1), "DEV1") == 0);
    ggml_backend_t b = llama_device_backend_init(1);
    CHECK(b != nullptr && g_init_device == 1);
    ggml_backend_free(b);

    // A switch of the family, set once however many of its devices there are.
    llama_devices_set_mul_mat_q(true);
    CHECK(g_mmq_calls == 1 && g_mmq);

    // The devices are ordinary registry entries. The first buffer-type lookup above added the
    // built-in CPU entry, so the device registered after it comes after it, as any backend would.
    CHECK(ggml_backend_reg_get_count() == 3);
    CHECK(ggml_backend_reg_find_by_name("DEV0") == 0);
    CHECK(ggml_backend_reg_find_by_name("CPU") == 1);
    CHECK(ggml_backend_reg_find_by_name("DEV1") == 2);
    CHECK(ggml_backend_reg_get_default_buffer_type(2) == &g_device_buft[1]);
    exit(0);
}

TEST_F(LlamaDevices, NoDeviceMeansHostMemoryAndAnUntouchedRegistry) {
    EXPECT_EXIT(no_device(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LlamaDevices, RegisteredFamilyProvidesBufferTypesBackendsAndServices) {
    EXPECT_EXIT(two_devices(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
