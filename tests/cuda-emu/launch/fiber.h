// Fibers for the GPU threads of an emulated block: a stack of its own and a saved stack pointer,
// switched by a few instructions (the callee-saved registers, the SSE control word with its
// flush-to-zero bits and the x87 control word), so a block of 1024 threads that meets at a
// barrier costs two switches per thread. Each OS thread has one scheduler context that fibers
// switch back to. Under AddressSanitizer and ThreadSanitizer every switch is announced to the
// sanitizer, which otherwise takes a fiber's stack for a corrupted one.
#pragma once

#include <cstddef>

namespace cuda_emu {

struct thread_ctx;
struct worker;

struct fiber {
    void * sp = nullptr;          // saved stack pointer while switched out
    char * mapping = nullptr;     // the stack's mapping, guard page included
    size_t mapping_size = 0;
    char * stack_lo = nullptr;    // usable stack: [stack_lo, stack_lo + stack_size)
    size_t stack_size = 0;
    thread_ctx * thread = nullptr;  // the GPU thread it carries, null while idle
    worker * owner = nullptr;
    void * sanitizer_fake_stack = nullptr;
    void * tsan_fiber = nullptr;
};

// The scheduler side of one OS thread.
struct scheduler_ctx {
    void * sp = nullptr;
    const void * stack_bottom = nullptr;  // learnt from the sanitizer at the first switch
    size_t stack_size = 0;
    void * sanitizer_fake_stack = nullptr;
    void * tsan_fiber = nullptr;
};

// A new fiber whose first resumption calls entry(f) on its own stack; entry never returns.
fiber * fiber_create(worker * owner, void (*entry)(fiber *), unsigned mxcsr);
void fiber_destroy(fiber * f);

// From the scheduler into f; returns when f switches back.
void fiber_resume(scheduler_ctx & s, fiber * f);
// From f back to its scheduler; returns when the scheduler resumes f again.
void fiber_suspend(scheduler_ctx & s, fiber * f);
// First thing a fiber's entry does, on its own stack.
void fiber_started(scheduler_ctx & s);

void scheduler_init(scheduler_ctx & s);

unsigned read_mxcsr();
void write_mxcsr(unsigned v);

}  // namespace cuda_emu
