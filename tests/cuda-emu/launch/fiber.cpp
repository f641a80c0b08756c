#include "cuda-emu/launch/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define CUDA_EMU_ASAN 1
#else
#define CUDA_EMU_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define CUDA_EMU_TSAN 1
extern "C" {
void * __tsan_get_current_fiber(void);
void * __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void * fiber);
void __tsan_switch_to_fiber(void * fiber, unsigned flags);
}
#else
#define CUDA_EMU_TSAN 0
#endif

// cuda_emu_switch(save, load): pushes the callee-saved registers and the two control words on
// the current stack, stores the stack pointer through save, loads load and pops the same frame
// from there. cuda_emu_fiber_start is where a new fiber's first switch returns to: it calls the
// entry in r13 with the fiber in r12.
extern "C" void cuda_emu_switch(void ** save, void * load);
extern "C" void cuda_emu_fiber_start();

asm(R"(
    .text
    .p2align 4
    .globl cuda_emu_switch
    .hidden cuda_emu_switch
    .type cuda_emu_switch, @function
cuda_emu_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size cuda_emu_switch, .-cuda_emu_switch

    .p2align 4
    .globl cuda_emu_fiber_start
    .hidden cuda_emu_fiber_start
    .type cuda_emu_fiber_start, @function
cuda_emu_fiber_start:
    movq %r12, %rdi
    callq *%r13
    ud2
    .size cuda_emu_fiber_start, .-cuda_emu_fiber_start
)");

namespace cuda_emu {

namespace {

#if CUDA_EMU_ASAN
constexpr size_t k_stack_size = 512 * 1024;
#elif CUDA_EMU_TSAN
constexpr size_t k_stack_size = 256 * 1024;
#else
constexpr size_t k_stack_size = 128 * 1024;
#endif

[[noreturn]] void die(const char * what) {
    fprintf(stderr, "cuda-emu: %s\n", what);
    abort();
}

}  // namespace

unsigned read_mxcsr() {
    unsigned v;
    asm volatile("stmxcsr %0" : "=m"(v));
    return v;
}

void write_mxcsr(unsigned v) { asm volatile("ldmxcsr %0" : : "m"(v)); }

static uint16_t read_fpucw() {
    uint16_t v;
    asm volatile("fnstcw %0" : "=m"(v));
    return v;
}

fiber * fiber_create(worker * owner, void (*entry)(fiber *), unsigned mxcsr) {
    const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    fiber * f = new fiber;
    f->mapping_size = k_stack_size + page;
    void * m = mmap(nullptr, f->mapping_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
        die("cannot map a fiber stack");
    }
    f->mapping = static_cast<char *>(m);
    // The lowest page stays unmapped so that a thread running off its stack faults at once.
    if (mprotect(f->mapping, page, PROT_NONE) != 0) {
        die("cannot protect a fiber stack's guard page");
    }
    f->stack_lo = f->mapping + page;
    f->stack_size = k_stack_size;
    f->owner = owner;

    // The frame cuda_emu_switch pops: control words, r15, r14, r13 (entry), r12 (fiber), rbx,
    // rbp, then the return address. The stack pointer after the return is 16-byte aligned, so
    // the entry is called with the alignment the ABI asks.
    uintptr_t top = reinterpret_cast<uintptr_t>(f->stack_lo + f->stack_size) & ~uintptr_t(15);
    uint64_t * sp = reinterpret_cast<uint64_t *>(top) - 8;
    sp[0] = uint64_t(mxcsr) | (uint64_t(read_fpucw()) << 32);
    sp[1] = 0;                                                   // r15
    sp[2] = 0;                                                   // r14
    sp[3] = reinterpret_cast<uint64_t>(entry);                   // r13
    sp[4] = reinterpret_cast<uint64_t>(f);                       // r12
    sp[5] = 0;                                                   // rbx
    sp[6] = 0;                                                   // rbp
    sp[7] = reinterpret_cast<uint64_t>(&cuda_emu_fiber_start);  // return address
    f->sp = sp;
#if CUDA_EMU_TSAN
    f->tsan_fiber = __tsan_create_fiber(0);
#endif
    return f;
}

void fiber_destroy(fiber * f) {
#if CUDA_EMU_TSAN
    __tsan_destroy_fiber(f->tsan_fiber);
#endif
    munmap(f->mapping, f->mapping_size);
    delete f;
}

void scheduler_init(scheduler_ctx & s) {
#if CUDA_EMU_TSAN
    s.tsan_fiber = __tsan_get_current_fiber();
#else
    (void) s;
#endif
}

void fiber_resume(scheduler_ctx & s, fiber * f) {
#if CUDA_EMU_ASAN
    __sanitizer_start_switch_fiber(&s.sanitizer_fake_stack, f->stack_lo, f->stack_size);
#endif
#if CUDA_EMU_TSAN
    __tsan_switch_to_fiber(f->tsan_fiber, 0);
#endif
    cuda_emu_switch(&s.sp, f->sp);
#if CUDA_EMU_ASAN
    __sanitizer_finish_switch_fiber(s.sanitizer_fake_stack, nullptr, nullptr);
#endif
}

void fiber_suspend(scheduler_ctx & s, fiber * f) {
#if CUDA_EMU_ASAN
    __sanitizer_start_switch_fiber(&f->sanitizer_fake_stack, s.stack_bottom, s.stack_size);
#endif
#if CUDA_EMU_TSAN
    __tsan_switch_to_fiber(s.tsan_fiber, 0);
#endif
    cuda_emu_switch(&f->sp, s.sp);
#if CUDA_EMU_ASAN
    __sanitizer_finish_switch_fiber(f->sanitizer_fake_stack, &s.stack_bottom, &s.stack_size);
#endif
}

void fiber_started(scheduler_ctx & s) {
#if CUDA_EMU_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &s.stack_bottom, &s.stack_size);
#else
    (void) s;
#endif
}

}  // namespace cuda_emu
