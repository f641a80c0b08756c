// The installed device hooks record, and the test hook that stands in for it.
#include "ggml/device_hooks.h"

#include <atomic>
#include <deque>
#include <mutex>

#include "ggml/compute.h"

namespace {

std::mutex g_mu;
// What graph runs read: g_forward_record while a test hook is set, else g_device.
std::atomic<const ggml_device_hooks *> g_active{nullptr};
const ggml_device_hooks * g_device = nullptr;
ggml_forward_hook_t g_forward_hook = nullptr;

// A test hook as a record that the device may take any node through: nothing is joined and every
// phase of every node is offered to it, as a device that must see them all. One record per hook
// function, kept for the process, so a run that read a record before the hook changed still holds
// a valid one.
const ggml_device_hooks * forward_record(ggml_forward_hook_t hook) {
    static std::deque<ggml_device_hooks> * records = new std::deque<ggml_device_hooks>;
    for (const ggml_device_hooks & r : *records) {
        if (r.compute == hook) return &r;
    }
    records->push_back({nullptr, hook});
    return &records->back();
}

}  // namespace

const ggml_device_hooks * ggml_set_device_hooks(const ggml_device_hooks * hooks) {
    std::lock_guard<std::mutex> lock(g_mu);
    const ggml_device_hooks * prev = g_device;
    g_device = hooks;
    if (g_forward_hook == nullptr) g_active.store(hooks, std::memory_order_release);
    return prev;
}

const ggml_device_hooks * ggml_get_device_hooks(void) { return g_active.load(std::memory_order_acquire); }

ggml_forward_hook_t ggml_set_forward_hook(ggml_forward_hook_t hook) {
    std::lock_guard<std::mutex> lock(g_mu);
    const ggml_forward_hook_t prev = g_forward_hook;
    g_forward_hook = hook;
    g_active.store(hook != nullptr ? forward_record(hook) : g_device, std::memory_order_release);
    return prev;
}
