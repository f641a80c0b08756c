// Placement of v3 tensors on an emulated device: whole uploads read back byte-equal with their zero
// padding, the scratch ring, allocations of their own, views into their source, and release.
#include <cstring>
#include <vector>

#include "ggml-cuda/split.h"
#include "otherarch/ggml_v3-cuda/placement.h"
#include "v3_child.h"

using cuda_emu_test::device;
using cuda_emu_test::pattern;
using v3_cuda_test::header1;
using v3_cuda_test::host_ctx;
using v3_cuda_test::read_device;
using v3_cuda_test::start;

// The tail is a property of the last row only: an upload whose rows are not a multiple of 512
// values long takes as much extra memory as would fill one row up to the next multiple. The four
// shapes give 508 floats (2032 bytes), nothing, 412 half floats (824 bytes) and 448 q4_0 values,
// which are 14 blocks of 18 bytes (252 bytes). The expected text holds these sizes, so changing a
// shape means working out its pad again.
TEST(CudaV3Placement, WholeUploadsReadBackWithZeroPadding) {
    EXPECT_CHILD_PRINTS(({
                            start({device("A", 8, 6, 8, true)});
                            ggml_v3_context * ctx = host_ctx();
                            struct Row {
                                // The type sets how many bytes a padding value costs; for q4_0
                                // both ne0 and the padding must be whole blocks of 32 values.
                                ggml_v3_type type;
                                int64_t ne0, ne1;
                            } rows[] = {{GGML_V3_TYPE_F32, 4100, 3}, {GGML_V3_TYPE_F32, 512, 2},
                                        {GGML_V3_TYPE_F16, 100, 5}, {GGML_V3_TYPE_Q4_0, 64, 4}};
                            for (const Row & r : rows) {
                                ggml_v3_tensor * t = ggml_v3_new_tensor_2d(ctx, r.type, r.ne0, r.ne1);
                                char * bytes = static_cast<char *>(t->data);
                                // Seven is odd, so the bytes run through 256 different values
                                // before they repeat, and a copy shifted by a few bytes compares
                                // unequal.
                                for (size_t i = 0; i < ggml_v3_nbytes(t); ++i) bytes[i] = char(i * 7 + 1);
                                // The mark has to be set before the upload, which reads it to
                                // decide on the placement and asserts on a tensor still marked as
                                // CPU.
                                t->backend = GGML_V3_BACKEND_GPU;
                                ggml_v3_cuda_transform_tensor(t->data, t);
                                const size_t n = ggml_v3_nbytes(t);
                                // Worked for 4100 floats: 4100 % 512 is 4, so 508 values are
                                // missing and the pad is 508 * 4 = 2032 bytes. The test for a zero
                                // remainder matters, since 512 - 0 would otherwise ask for a whole
                                // extra row of padding.
                                const size_t pad = r.ne0 % 512 ? ggml_v3_row_size(r.type, 512 - r.ne0 % 512) : 0;
                                // One read covers the data and the tail, and it must come before
                                // the release below. The device address comes from the tensor's
                                // extra record; t->data still points at the host bytes, which is
                                // why they can serve as the reference.
                                const std::vector<char> back = read_device(ggml_v3_cuda_main_data(t), n + pad);
                                bool zero = true;
                                // With a pad of 0 the loop does not run and zero stays true, so
                                // the 512-value row prints zero=1 without a byte being looked at.
                                for (size_t i = n; i < n + pad; ++i) zero = zero && back[i] == 0;
                                fprintf(stderr, "%s equal=%d pad=%zu zero=%d backend=%d\n", ggml_v3_type_name(r.type),
                                        memcmp(back.data(), t->data, n) == 0, pad, zero, int(t->backend));
                                ggml_v3_cuda_free_data(t);
                                // Release must also clear the extra pointer, or a later use would
                                // follow a freed record. The expected "(nil)" is how glibc prints
                                // a null pointer with %p.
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

// The steps share one scratch state and depend on their order: the first assignment has to run
// before a scratch size is set, and the offsets printed later are measured from s1, the first node
// in the ring. The final used=0 needs just three releases, for a, big and the scratch buffer,
// because the view and the ring nodes own no memory.
TEST(CudaV3Placement, ScratchRingOwnAllocationsAndViews) {
    // The context is created without host data, so the tensors here are only shapes until they are
    // placed. In the ring, s1 takes bytes 0 to 767 and s2 bytes 768 to 1023, ending exactly at
    // 1024; s3 would end at 1028, so it starts again at 0, over s1. Had the call with 512 shrunk
    // the ring, s1 with its 768 bytes would not fit at all. The offset of 100 is used as given,
    // without rounding.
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

// Wrapping around cannot help a node that is larger than the whole ring. Seventeen floats are 68
// bytes against a scratch of 64; sixteen would fill it exactly and pass the assertion, so 17 is
// the smallest count that fails.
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

// The host value changes from 1.0 to 2.5 after the upload, so the device still holds 1.0 until the
// explicit copy. Without the second value the comparison would succeed even if the copy did
// nothing.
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

namespace {

// The start-up lines of one generation's code on the machine.
std::string found(const char * fn, const std::vector<lectern_emu_device> & devices) {
    // Both generations print the same lines and differ only in the function name in front, so the
    // split tests call this once for each and join the results.
    std::string s = std::string(fn) + ": found " + std::to_string(devices.size()) + " CUDA devices:\n";
    for (size_t i = 0; i < devices.size(); ++i) {
        char buf[256];
        // The line must match the start-up output character for character, since it becomes part
        // of the expected text of a child process. A name too long for the buffer would be cut by
        // snprintf and the comparison would fail.
        snprintf(buf, sizeof buf, "  Device %zu: %s, compute capability %d.%d, VMM: %s\n", i, devices[i].name.c_str(),
                 devices[i].major, devices[i].minor, devices[i].vmm ? "yes" : "no");
        s += buf;
    }
    return s;
}

// One matrix and the way it is divided. The case is shared by the v3 upload and by the current
// backend's calculation, so its type must exist in both.
struct SplitCase {
    // Relative shares in device order, not fractions: {3, 1} means three quarters and one quarter.
    // Devices past the end of the list get a share of 0.
    std::vector<float> weights;
    ggml_v3_type type;
    int64_t ne0, nrows;
};

// Uploads each case split by rows under v3 and prints, per device, its range, whether the
// current backend gives the same range and slice size for the same weights, whether the slice
// holds exactly those rows and a zero tail, its events; then the state after release.
void upload_split_cases(const std::vector<lectern_emu_device> & devices, const std::vector<SplitCase> & cases) {
    // The expected text has the v3 start-up lines first and those of the current backend second,
    // so these two calls must keep their order.
    start(devices);
    ggml_init_cublas();
    ggml_v3_context * ctx = host_ctx();
    for (const SplitCase & c : cases) {
        // The array has the full device maximum and starts at zero because it is handed on as a
        // bare pointer without a length. The copy below has no bounds check, so a case must not
        // list more weights than GGML_CUDA_MAX_DEVICES.
        float weights[GGML_CUDA_MAX_DEVICES] = {};
        for (size_t i = 0; i < c.weights.size(); ++i) weights[i] = c.weights[i];
        // This sets state that the v3 code keeps globally: ggml_v3_cuda_split_rows below takes no
        // weights and works from what was set here. It therefore has to run before the upload, and
        // again for each case.
        ggml_v3_cuda_set_tensor_split(weights);
        // The current backend carries its split in the buffer type instead, so its functions are
        // given this pointer explicitly.
        const float * current_split = lectern::cuda::split_of(ggml_backend_cuda_split_buffer_type(weights));

        ggml_v3_tensor * t = ggml_v3_new_tensor_2d(ctx, c.type, c.ne0, c.nrows);
        char * host = static_cast<char *>(t->data);
        // The byte is taken from bits 13 to 20 of the product, so the pattern repeats only after 2
        // MiB, more than the largest matrix used here. With a period of 256 bytes, the 2048-byte
        // rows of the 512-value F32 case would be identical, and a slice taken from the wrong row
        // would go unnoticed.
        for (size_t i = 0; i < ggml_v3_nbytes(t); ++i) host[i] = char((i * 2654435761u) >> 13);
        t->backend = GGML_V3_BACKEND_GPU_SPLIT;
        std::vector<size_t> used_before;
        // Memory is compared with this baseline, device by device, so whatever the start-up
        // already holds does not count towards the slice.
        for (int id = 0; id < g_device_count_v3; ++id) used_before.push_back(lectern_emu_memory_used(id));
        // The emulator's call counter runs on across cases, so only the difference over the upload
        // is meaningful.
        const int created_before = lectern_emu_calls("cudaEventCreateWithFlags");
        ggml_v3_cuda_transform_tensor(t->data, t);

        // A bare description for the current backend's size calculation: no data and no buffer,
        // only type and dimensions. The two outer dimensions must be set to 1, since the
        // initialization leaves them at 0, which would describe an empty tensor.
        ggml_tensor shape{};
        // The cast relies on the two generations giving these types the same numbers.
        shape.type = static_cast<ggml_type>(c.type);
        shape.ne[0] = c.ne0;
        shape.ne[1] = c.nrows;
        shape.ne[2] = shape.ne[3] = 1;
        fprintf(stderr, "%s %lldx%lld backend=%d\n", ggml_v3_type_name(c.type), (long long) c.ne0,
                (long long) c.nrows, int(t->backend));
        const ggml_v3_tensor_extra_gpu * extra = ggml_v3_cuda_extra(t);
        // Devices without rows are visited too, because their empty range, missing slice and
        // missing events are part of what is checked.
        for (int id = 0; id < g_device_count_v3; ++id) {
            int64_t low, high, cur_low, cur_high;
            ggml_v3_cuda_split_rows(c.nrows, c.type, id, &low, &high);
            lectern::cuda::split_rows(c.nrows, shape.type, current_split, id, &cur_low, &cur_high);
            // The size includes the zero tail of this slice. For 2048 q4_0 rows of 64 values that
            // is 2048 * 36 = 73728 bytes plus 252 of padding, 73980 together.
            const size_t slice = lectern::cuda::split_slice_size(&shape, current_split, id);
            const size_t taken = lectern_emu_memory_used(id) - used_before[id];
            int events = 0;
            // The comparison adds 1 for each stream that has an event. A device with rows is
            // expected to show 8, a device without rows 0.
            for (int is = 0; is < GGML_CUDA_MAX_STREAMS; ++is) events += extra->events[id][is] != nullptr;
            // Both start as true, so a device without a slice prints equal=1 and zero=1 although
            // nothing was compared; data=0 on the same line tells the two situations apart.
            bool equal = true, zero = true;
            if (extra->data_device[id] != nullptr) {
                // Despite the name this is a byte count, the size of the slice without its tail.
                // For q8_0 rows 0 to 703 it is 704 * 34 = 23936, and the remaining 510 bytes of
                // the 24446 are padding.
                const size_t rows = ggml_v3_row_size(c.type, c.ne0) * (high - low);
                const std::vector<char> back = read_device(extra->data_device[id], slice);
                // The slice starts at its own offset 0 on the device but at row low in the host
                // matrix, so only the host side is shifted.
                equal = memcmp(back.data(), host + low * t->nb[1], rows) == 0;
                for (size_t i = rows; i < slice; ++i) zero = zero && back[i] == 0;
            }
            fprintf(stderr, "  d%d [%lld,%lld) same=%d taken=%zu(%d) data=%d equal=%d zero=%d events=%d\n", id,
                    (long long) low, (long long) high, low == cur_low && high == cur_high, taken, taken == slice,
                    extra->data_device[id] != nullptr, equal, zero, events);
        }
        // Every event the upload created is held by the record; release destroys each of them, so
        // a second destroy finds none.
        const int created = lectern_emu_calls("cudaEventCreateWithFlags") - created_before;
        // The handles are copied out now because the release takes the record away, and extra must
        // not be read after it.
        std::vector<cudaEvent_t> events;
        for (int id = 0; id < g_device_count_v3; ++id) {
            for (int is = 0; is < GGML_CUDA_MAX_STREAMS; ++is) {
                if (extra->events[id][is] != nullptr) events.push_back(extra->events[id][is]);
            }
        }
        // One call has to give back the slices and events on all devices, not just those of the
        // main device.
        ggml_v3_cuda_free_data(t);
        size_t left = 0;
        for (int id = 0; id < g_device_count_v3; ++id) left += lectern_emu_memory_used(id) - used_before[id];
        int destroyed = 0;
        // A handle that is already gone answers with cudaErrorInvalidResourceHandle, so each such
        // answer counts as one event the release destroyed. These failures also set the last
        // error, which is cleared afterwards so that it does not carry over into the next case.
        for (cudaEvent_t e : events) destroyed += cudaEventDestroy(e) == cudaErrorInvalidResourceHandle;
        (void) cudaGetLastError();
        // The three event numbers must agree: created above the second number would mean an event
        // the record never held, and destroyed below it one that outlived the release.
        fprintf(stderr, "  freed extra=%p left=%zu events destroyed=%d/%zu created=%d\n", t->extra, left, destroyed,
                events.size(), created);
    }
    ggml_v3_free(ctx);
}

}  // namespace

// The bounds follow from the shares: half of 4096 is 2048, already a multiple of 128; three
// quarters of 100 F32 rows is 75, kept as it is; three quarters of 1000 q8_0 rows is 750, cut to
// 704, which is 11 * 64. With shares of 0 and 1 the first range is empty and the second device
// gets the whole matrix.
TEST(CudaV3Placement, SplitUploadsOverTwoDevices) {
    // The list is built outside the child's code because the expected text is derived from it as
    // well.
    const std::vector<lectern_emu_device> devices = {device("A", 8, 6, 8, true), device("B", 8, 6, 8, true)};
    EXPECT_CHILD_PRINTS(({
                            upload_split_cases(devices, {
                                                            // Halves at a multiple of 128: both hold rows.
                                                            {{1, 1}, GGML_V3_TYPE_Q4_0, 64, 4096},
                                                            // Rows as they fall for F32, no tail at 512 values.
                                                            {{3, 1}, GGML_V3_TYPE_F32, 512, 100},
                                                            // 750 rounded down to 64 for q8_0.
                                                            {{3, 1}, GGML_V3_TYPE_Q8_0, 32, 1000},
                                                            // Everything on device 1: device 0 takes nothing.
                                                            {{0, 1}, GGML_V3_TYPE_F16, 100, 7},
                                                        });
                        }),
                        found("ggml_v3_init_cublas", devices) + found("ggml_init_cublas", devices) +
                            "q4_0 64x4096 backend=20\n"
                            "  d0 [0,2048) same=1 taken=73980(1) data=1 equal=1 zero=1 events=8\n"
                            "  d1 [2048,4096) same=1 taken=73980(1) data=1 equal=1 zero=1 events=8\n"
                            "  freed extra=(nil) left=0 events destroyed=16/16 created=16\n"
                            "f32 512x100 backend=20\n"
                            "  d0 [0,75) same=1 taken=153600(1) data=1 equal=1 zero=1 events=8\n"
                            "  d1 [75,100) same=1 taken=51200(1) data=1 equal=1 zero=1 events=8\n"
                            "  freed extra=(nil) left=0 events destroyed=16/16 created=16\n"
                            "q8_0 32x1000 backend=20\n"
                            "  d0 [0,704) same=1 taken=24446(1) data=1 equal=1 zero=1 events=8\n"
                            "  d1 [704,1000) same=1 taken=10574(1) data=1 equal=1 zero=1 events=8\n"
                            "  freed extra=(nil) left=0 events destroyed=16/16 created=16\n"
                            "f16 100x7 backend=20\n"
                            "  d0 [0,0) same=1 taken=0(1) data=0 equal=1 zero=1 events=0\n"
                            "  d1 [0,7) same=1 taken=2224(1) data=1 equal=1 zero=1 events=8\n"
                            "  freed extra=(nil) left=0 events destroyed=8/8 created=8\n");
}

// A bound that lands on the row count stays there, as the product reads it: the last rows of a
// matrix whose count is no multiple of the rounding stay with the device whose share reaches the
// end, and the devices after it get nothing.
TEST(CudaV3Placement, SplitUploadsOverThreeDevices) {
    // Capabilities and VMM support differ between the three, and the start-up lines expected below
    // are made from these same values.
    const std::vector<lectern_emu_device> devices = {device("A", 8, 6, 8, true), device("B", 8, 9, 8, true),
                                                     device("C", 7, 5, 8, false)};
    // Equal shares of 1000 rows end at 333 and 666, which round down to 256 and 640, and the last
    // range runs to 1000. With {1, 0, 0} the first bound is 1000 itself; rounding it to 896 would
    // leave 104 rows to devices with no share. Each slice has its own tail: 256 q4_0 rows of 144
    // bytes make 36864, plus 144 for the missing 256 values gives 37008.
    EXPECT_CHILD_PRINTS(({
                            upload_split_cases(devices, {
                                                            {{1, 1, 1}, GGML_V3_TYPE_Q4_0, 256, 1000},
                                                            {{1, 0, 0}, GGML_V3_TYPE_Q4_0, 256, 1000},
                                                            {{1, 1, 0}, GGML_V3_TYPE_Q6_K, 256, 300},
                                                            {{0, 0, 1}, GGML_V3_TYPE_F32, 100, 77},
                                                        });
                        }),
                        found("ggml_v3_init_cublas", devices) + found("ggml_init_cublas", devices) +
                            "q4_0 256x1000 backend=20\n"
                            "  d0 [0,256) same=1 taken=37008(1) data=1 equal=1 zero=1 events=8\n"
                            "  d1 [256,640) same=1 taken=55440(1) data=1 equal=1 zero=1 events=8\n"
                            "  d2 [640,1000) same=1 taken=51984(1) data=1 equal=1 zero=1 events=8\n"
                            "  freed extra=(nil) left=0 events destroyed=24/24 created=24\n"
                            "q4_0 256x1000 backend=20\n"
                            "  d0 [0,1000) same=1 taken=144144(1) data=1 equal=1 zero=1 events=8\n"
                            "  d1 [1000,1000) same=1 taken=0(1) data=0 equal=1 zero=1 events=0\n"
                            "  d2 [1000,1000) same=1 taken=0(1) data=0 equal=1 zero=1 events=0\n"
                            "  freed extra=(nil) left=0 events destroyed=8/8 created=8\n"
                            "q6_K 256x300 backend=20\n"
                            "  d0 [0,128) same=1 taken=27090(1) data=1 equal=1 zero=1 events=8\n"
                            "  d1 [128,300) same=1 taken=36330(1) data=1 equal=1 zero=1 events=8\n"
                            "  d2 [300,300) same=1 taken=0(1) data=0 equal=1 zero=1 events=0\n"
                            "  freed extra=(nil) left=0 events destroyed=16/16 created=16\n"
                            "f32 100x77 backend=20\n"
                            "  d0 [0,0) same=1 taken=0(1) data=0 equal=1 zero=1 events=0\n"
                            "  d1 [0,0) same=1 taken=0(1) data=0 equal=1 zero=1 events=0\n"
                            "  d2 [0,77) same=1 taken=32448(1) data=1 equal=1 zero=1 events=8\n"
                            "  freed extra=(nil) left=0 events destroyed=8/8 created=8\n");
}

// A new tensor is marked as CPU, and this one is passed on without changing that. The upload has
// no placement for such a mark and stops at an assertion, unlike the release, which leaves CPU
// tensors alone.
TEST(CudaV3Placement, UploadOfACpuTensorEndsTheProcess) {
    EXPECT_DEATH(
        {
            start({device("A", 8, 6, 8, false)});
            ggml_v3_context * ctx = host_ctx();
            ggml_v3_tensor * t = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 16);
            ggml_v3_cuda_transform_tensor(t->data, t);
        },
        pattern("GGML_V3_ASSERT: otherarch/ggml_v3-cuda:@: false\n"));
}
