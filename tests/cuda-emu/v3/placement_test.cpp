// Placement of v3 tensors on an emulated device: whole uploads read back byte-equal with their zero
// padding, the scratch ring, allocations of their own, views into their source, and release.
#include <cstring>
#include <vector>

#include "otherarch/ggml_v3-cuda/placement.h"
#include "v3_child.h"

using cuda_emu_test::device;
using cuda_emu_test::pattern;
using v3_cuda_test::header1;
using v3_cuda_test::host_ctx;
using v3_cuda_test::read_device;
using v3_cuda_test::start;

TEST(CudaV3Placement, WholeUploadsReadBackWithZeroPadding) {
    EXPECT_CHILD_PRINTS(({
                            start({device("A", 8, 6, 8, true)});
                            ggml_v3_context * ctx = host_ctx();
                            struct Row {
                                ggml_v3_type type;
                                int64_t ne0, ne1;
                            } rows[] = {{GGML_V3_TYPE_F32, 4100, 3}, {GGML_V3_TYPE_F32, 512, 2},
                                        {GGML_V3_TYPE_F16, 100, 5}, {GGML_V3_TYPE_Q4_0, 64, 4}};
                            for (const Row & r : rows) {
                                ggml_v3_tensor * t = ggml_v3_new_tensor_2d(ctx, r.type, r.ne0, r.ne1);
                                char * bytes = static_cast<char *>(t->data);
                                for (size_t i = 0; i < ggml_v3_nbytes(t); ++i) bytes[i] = char(i * 7 + 1);
                                t->backend = GGML_V3_BACKEND_GPU;
                                ggml_v3_cuda_transform_tensor(t->data, t);
                                const size_t n = ggml_v3_nbytes(t);
                                const size_t pad = r.ne0 % 512 ? ggml_v3_row_size(r.type, 512 - r.ne0 % 512) : 0;
                                const std::vector<char> back = read_device(ggml_v3_cuda_main_data(t), n + pad);
                                bool zero = true;
                                for (size_t i = n; i < n + pad; ++i) zero = zero && back[i] == 0;
                                fprintf(stderr, "%s equal=%d pad=%zu zero=%d backend=%d\n", ggml_v3_type_name(r.type),
                                        memcmp(back.data(), t->data, n) == 0, pad, zero, int(t->backend));
                                ggml_v3_cuda_free_data(t);
                                fprintf(stderr, "freed extra=%p\n", t->extra);
                            }
                            // A CPU tensor and null are left alone.
                            ggml_v3_cuda_free_data(nullptr);
                            ggml_v3_tensor * cpu = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 4);
                            ggml_v3_cuda_free_data(cpu);
                            fprintf(stderr, "used=%zu\n", lectern_emu_memory_used(0));
                            ggml_v3_free(ctx);
                        }),
                        header1("A", 8, 6, true) + "f32 equal=1 pad=2032 zero=1 backend=10\nfreed extra=(nil)\n"
                                                   "f32 equal=1 pad=0 zero=1 backend=10\nfreed extra=(nil)\n"
                                                   "f16 equal=1 pad=824 zero=1 backend=10\nfreed extra=(nil)\n"
                                                   "q4_0 equal=1 pad=252 zero=1 backend=10\nfreed extra=(nil)\n"
                                                   "used=0\n");
}

TEST(CudaV3Placement, ScratchRingOwnAllocationsAndViews) {
    EXPECT_CHILD_PRINTS(({
                            start({device("A", 8, 6, 8, false)});
                            ggml_v3_context * ctx = ggml_v3_init({size_t(1) << 20, nullptr, true});
                            auto f32 = [ctx](int64_t n) { return ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, n); };
                            // No scratch size: the node stays on the CPU.
                            ggml_v3_tensor * a = f32(64);
                            ggml_v3_cuda_assign_buffers(a);
                            fprintf(stderr, "no scratch: backend=%d extra=%d\n", int(a->backend), a->extra != nullptr);
                            // An allocation of its own, zeroed.
                            ggml_v3_cuda_assign_buffers_no_scratch(a);
                            const std::vector<char> own = read_device(ggml_v3_cuda_main_data(a), 256);
                            bool zero = true;
                            for (char c : own) zero = zero && c == 0;
                            fprintf(stderr, "own: backend=%d zero=%d\n", int(a->backend), zero);
                            // A view 256 bytes in points into its source and takes nothing.
                            ggml_v3_tensor * big = f32(1024);
                            ggml_v3_cuda_assign_buffers_no_scratch(big);
                            ggml_v3_tensor * v = ggml_v3_view_1d(ctx, big, 16, 256);
                            const size_t before = lectern_emu_memory_used(0);
                            ggml_v3_cuda_assign_buffers_no_scratch(v);
                            fprintf(stderr, "view: off=%td taken=%zu\n",
                                    static_cast<char *>(ggml_v3_cuda_main_data(v)) -
                                        static_cast<char *>(ggml_v3_cuda_main_data(big)),
                                    lectern_emu_memory_used(0) - before);
                            // The scratch ring: a node that fits exactly stays, one byte more wraps.
                            ggml_v3_cuda_set_scratch_size(1024);
                            ggml_v3_cuda_set_scratch_size(512);  // smaller: no change
                            ggml_v3_tensor * s1 = f32(192);        // 768 bytes
                            ggml_v3_tensor * s2 = f32(64);         // 256 bytes: exactly the rest
                            ggml_v3_tensor * s3 = f32(1);          // wraps
                            ggml_v3_cuda_assign_buffers(s1);
                            ggml_v3_cuda_assign_buffers(s2);
                            ggml_v3_cuda_assign_buffers(s3);
                            char * base = static_cast<char *>(ggml_v3_cuda_main_data(s1));
                            fprintf(stderr, "scratch: s2=%td s3=%td\n", static_cast<char *>(ggml_v3_cuda_main_data(s2)) - base,
                                    static_cast<char *>(ggml_v3_cuda_main_data(s3)) - base);
                            // Marking only, and a placement at a given offset.
                            ggml_v3_tensor * m = f32(8);
                            ggml_v3_cuda_assign_buffers_no_alloc(m);
                            ggml_v3_tensor * o = f32(8);
                            ggml_v3_cuda_assign_scratch_offset(o, 100);
                            fprintf(stderr, "mark: backend=%d extra=%d offset=%td\n", int(m->backend), m->extra != nullptr,
                                    static_cast<char *>(ggml_v3_cuda_main_data(o)) - base);
                            ggml_v3_cuda_free_data(a);
                            ggml_v3_cuda_free_data(big);
                            ggml_v3_cuda_free_scratch();
                            fprintf(stderr, "used=%zu\n", lectern_emu_memory_used(0));
                            ggml_v3_free(ctx);
                        }),
                        header1("A", 8, 6, false) + "no scratch: backend=0 extra=0\nown: backend=10 zero=1\n"
                                                    "view: off=256 taken=0\nscratch: s2=768 s3=0\n"
                                                    "mark: backend=10 extra=0 offset=100\nused=0\n");
}

TEST(CudaV3Placement, NodeLargerThanScratchEndsTheProcess) {
    EXPECT_DEATH(
        {
            start({device("A", 8, 6, 8, false)});
            ggml_v3_context * ctx = ggml_v3_init({size_t(1) << 20, nullptr, true});
            ggml_v3_cuda_set_scratch_size(64);
            ggml_v3_cuda_assign_buffers(ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 17));
        },
        pattern("GGML_V3_ASSERT: otherarch/ggml_v3-cuda:@: size <= g_scratch_size_v3\n"));
}

TEST(CudaV3Placement, CopyToDeviceRefreshesTheDeviceData) {
    EXPECT_CHILD_PRINTS(({
                            start({device("A", 8, 6, 8, false)});
                            ggml_v3_context * ctx = host_ctx();
                            ggml_v3_tensor * t = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 512);
                            ggml_v3_set_f32(t, 1.0f);
                            t->backend = GGML_V3_BACKEND_GPU;
                            ggml_v3_cuda_transform_tensor(t->data, t);
                            ggml_v3_set_f32(t, 2.5f);
                            ggml_v3_cuda_copy_to_device(t);
                            const std::vector<char> back = read_device(ggml_v3_cuda_main_data(t), ggml_v3_nbytes(t));
                            fprintf(stderr, "equal=%d\n", memcmp(back.data(), t->data, ggml_v3_nbytes(t)) == 0);
                            ggml_v3_cuda_free_data(t);
                            ggml_v3_free(ctx);
                        }),
                        header1("A", 8, 6, false) + "equal=1\n");
}
