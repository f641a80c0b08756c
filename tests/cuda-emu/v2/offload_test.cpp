// The v2 library's two offload variants on an emulated device: start-up, the acceptance and
// work-size rules, the three product paths of each variant against the CPU row functions, weight
// upload, the pools, pinned memory and the fatal ends. Start-up happens once per process, so every
// case runs in a child on a machine of its own.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "otherarch/ggml_v2-cuda/dequantize.cuh"
#include "otherarch/ggml_v2-cuda/legacy.h"
#include "v2_cuda.h"

using cuda_emu_test::pattern;
using namespace v2_cuda_test;
namespace v2cuda = lectern::v2::cuda;

namespace {

// One line of what a variant's start-up made.
void print_record(const char * name, offload_variant v) {
    // The record is only read here, so printing a variant that never started is fine: its null
    // streams, events and handle count as zero.
    const auto & r = offload(v);
    int streams = 0, events = 0;
    for (int i = 0; i < lectern::v2::kOffloadStreams; ++i) {
        // The null test comes first, so the emulator is asked about a stream only when there is
        // one. A stream counts when it sits on device 0. Main and copy streams share one counter,
        // so the 16 expected of a started variant is twice kOffloadStreams.
        streams += r.main_streams[i] != nullptr && lectern_emu_stream_device((cudaStream_t) r.main_streams[i]) == 0;
        streams += r.copy_streams[i] != nullptr && lectern_emu_stream_device((cudaStream_t) r.copy_streams[i]) == 0;
    }
    for (int i = 0; i < lectern::v2::kOffloadEvents; ++i) events += r.events[i] != nullptr;
    // A missing handle short-circuits to false, so tf32=0 means either no cuBLAS handle or a
    // handle left in another math mode. The started variants are expected to print 1, which is why
    // the product tests below allow an error wider than full float precision.
    const bool tf32 = r.blas != nullptr && lectern_emu_cublas_math((cublasHandle_t) r.blas) == CUBLAS_TF32_TENSOR_OP_MATH;
    fprintf(stderr, "%s started=%d streams=%d events=%d tf32=%d\n", name, r.started(), streams, events, tf32);
}

// Both variants are printed even when a case starts one of them, so a start-up that also touched
// the other variant's record would change the text.
void print_both() {
    print_record("current", offload_variant::current);
    print_record("legacy", offload_variant::legacy);
}

// What print_both writes when neither variant started. The start-up cases that must fail compare
// against it and append call counts of their own where they print any.
const std::string kNone = "current started=0 streams=0 events=0 tf32=0\nlegacy started=0 streams=0 events=0 tf32=0\n";

}  // namespace

// Each case is a captureless lambda held as a plain function pointer and called within
// EXPECT_CHILD_PRINTS. The expected strings must match all that the child writes to stderr, so a
// stray warning fails the cases that are meant to be quiet.
TEST(CudaV2Startup, DeviceCountFirstAndQuietWithoutDevice) {
    struct Case {
        const char * name;
        void (*run)();
        std::string expected;
    } cases[] = {
        {"no driver: both unstarted, silent",
         [] {
             // The failure is planted before the first start call, because start-up asks for the
             // device count first. Both switch values are then tried, to show that neither variant
             // starts and neither prints a message about the driver.
             lectern_emu_fail("cudaGetDeviceCount", cudaErrorInsufficientDriver, 0, -1);
             start(true);
             start(false);
             print_both();
         },
         kNone},
        {"zero devices",
         [] {
             lectern_emu_configure({}, lectern_emu_streams::eager);
             start(true);
             start(false);
             print_both();
         },
         kNone},
        {"one device: the selected variant alone, once",
         [] {
             configure_one_device();
             start(true);
             // The repeated call must find the variant already started. If it ran start-up again,
             // a second cuBLAS handle would be made and the last line would read handles=2.
             start(true);
             print_both();
             fprintf(stderr, "handles=%d\n", lectern_emu_calls("cublasCreate_v2"));
         },
         "current started=1 streams=16 events=64 tf32=1\nlegacy started=0 streams=0 events=0 tf32=0\nhandles=1\n"},
        {"switching between creations starts the second; the first stays",
         [] {
             // Here the records of both variants must be complete at once: starting the second
             // must not take over or reset the streams, events and handle of the first.
             start_both();
             print_both();
         },
         "current started=1 streams=16 events=64 tf32=1\nlegacy started=1 streams=16 events=64 tf32=1\n"},
        {"a failing event creation: unavailable, quiet, not tried again",
         [] {
             configure_one_device();
             // Ten event creations succeed and the eleventh fails, once only. A second attempt at
             // start-up would therefore succeed, so the event count staying at 11 after two start
             // calls proves that the first failure is remembered. The 16 stream creations show
             // that streams are made before events, and kNone shows that the record holds none of
             // them afterwards.
             lectern_emu_fail("cudaEventCreateWithFlags", cudaErrorMemoryAllocation, 10, 1);
             start(true);
             start(true);
             print_both();
             fprintf(stderr, "streams=%d events=%d\n", lectern_emu_calls("cudaStreamCreateWithFlags"),
                     lectern_emu_calls("cudaEventCreateWithFlags"));
         },
         kNone + "streams=16 events=11\n"},
        {"a device this build has no code for: unavailable, quiet",
         [] {
             // The stream creation count of 0 shows that the device is turned down before any
             // stream is made, so there is nothing to undo.
             lectern_emu_configure({lectern_emu_make_device("Old", 6, 1, 8, false)}, lectern_emu_streams::eager);
             start(true);
             print_both();
             fprintf(stderr, "streams=%d\n", lectern_emu_calls("cudaStreamCreateWithFlags"));
         },
         kNone + "streams=0\n"},
        {"no cuBLAS: unavailable, quiet",
         [] {
             configure_one_device();
             // This case starts the legacy variant, the others above that fail after finding a
             // usable device start the current one, so the quiet failure is seen on both sides of
             // the switch.
             lectern_emu_fail("dlopen:cublas", 1, 0, -1);
             start(false);
             print_both();
         },
         kNone},
    };
    // The trace puts the case's name in the failure message; the compared text alone would not
    // tell which case it came from.
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_CHILD_PRINTS(c.run(), c.expected);
    }
}

namespace {

// The tensor belongs to ctx and goes away with it. ne0 is the row length and ne1 the number of
// rows, so a product's result is made with the weight's row count first and the activation's row
// count second.
ggml_v2_tensor * f32_tensor(ggml_v2_context * ctx, int64_t ne0, int64_t ne1) {
    return ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, ne0, ne1);
}

}  // namespace

// can_mul_mat, use_f16 and get_wsize, before and after the start-up.
TEST(CudaV2Rules, AcceptanceAndWorkSize) {
    // The order inside matters. The hand-made records must be asked about while the variant is
    // still unstarted, then host_ctx starts it and the size and type rules can be seen. Turning
    // the switch off comes last, since it selects the legacy variant, which never started in this
    // child.
    EXPECT_CHILD_PRINTS(({
                            configure_one_device();
                            SetQuantsUnshuffled(true);
                            // Before any context (which starts the variant): records of our own.
                            ggml_v2_tensor rw = {}, ra = {}, rd = {};
                            rw.type = GGML_V2_TYPE_Q4_0;
                            for (ggml_v2_tensor * t : {&rw, &ra, &rd}) t->ne[0] = t->ne[1] = t->ne[2] = t->ne[3] = 64;
                            fprintf(stderr, "before=%d\n", ggml_v2_cuda_can_mul_mat(&rw, &ra, &rd));
                            ggml_v2_context * ctx = host_ctx();
                            ggml_v2_tensor * w = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_0, 64, 64);
                            ggml_v2_tensor * a = f32_tensor(ctx, 64, 64);
                            ggml_v2_tensor * d = f32_tensor(ctx, 64, 64);
                            struct Row {
                                // One product: a weight of type t with ne01 rows of ne00 values,
                                // against ne11 rows of type t1. The result is ne01 x ne11, so the
                                // second entry of the table gives 16 x 16 and is refused, while
                                // the third gives 64 x 32 and is taken.
                                ggml_v2_type t;
                                int64_t ne00, ne01, ne11;
                                ggml_v2_type t1;
                            } rows[] = {
                                {GGML_V2_TYPE_Q4_0, 64, 64, 64, GGML_V2_TYPE_F32},  // large: yes
                                {GGML_V2_TYPE_F32, 64, 16, 16, GGML_V2_TYPE_F32},   // 16 x 16: no
                                {GGML_V2_TYPE_F16, 64, 64, 32, GGML_V2_TYPE_F32},   // yes
                                {GGML_V2_TYPE_Q4_2, 64, 64, 64, GGML_V2_TYPE_F32},  // retired type: yes
                                {GGML_V2_TYPE_I32, 64, 64, 64, GGML_V2_TYPE_F32},   // not a weight type
                                {GGML_V2_TYPE_F32, 64, 64, 64, GGML_V2_TYPE_F16},   // src1 not F32
                                {GGML_V2_TYPE_F32, 16, 64, 64, GGML_V2_TYPE_F32},   // ne10 16: no
                            };
                            for (const Row & r : rows) {
                                ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, r.t, r.ne00, r.ne01);
                                // src1 takes its row length from the weight, as a matrix product
                                // requires. That is how the last entry gets an ne10 of 16 and is
                                // refused, although its result is 64 x 64.
                                ggml_v2_tensor * y = ggml_v2_new_tensor_2d(ctx, r.t1, r.ne00, r.ne11);
                                ggml_v2_tensor * z = f32_tensor(ctx, r.ne01, r.ne11);
                                // The answers are printed without separators, one digit per table
                                // entry in order, which gives the 1011000 in the expected text.
                                fprintf(stderr, "%d", ggml_v2_cuda_can_mul_mat(x, y, z));
                            }
                            // A 16 x 16 product with its weight on the device is taken.
                            ggml_v2_tensor * small = weight(ctx, GGML_V2_TYPE_Q4_0, 64, 16, 1, 1);
                            ggml_v2_tensor * a16 = f32_tensor(ctx, 64, 16);
                            ggml_v2_tensor * d16 = f32_tensor(ctx, 16, 16);
                            fprintf(stderr, " host16=%d", ggml_v2_cuda_can_mul_mat(small, a16, d16));
                            ggml_v2_cuda_transform_tensor(small);
                            fprintf(stderr, " gpu16=%d\n", ggml_v2_cuda_can_mul_mat(small, a16, d16));
                            // F16 x n floats: always the half path, 2n bytes of work.
                            for (int64_t n : {1, 7, 4096}) {
                                // The weight's three rows do not enter into the work size, only
                                // the floats of src1 do: n = 7 gives 14 bytes and n = 4096 gives
                                // 8192. The quantized pair printed afterwards has 64 x 64 floats
                                // in src1 and comes to the same 8192.
                                ggml_v2_tensor * h = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, n, 3);
                                ggml_v2_tensor * f = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, n);
                                // d keeps its 64 x 64 shape, which fits none of these pairs. That
                                // is harmless because both calls only answer a question and no
                                // product is run.
                                fprintf(stderr, "f16 n=%" PRId64 " use=%d wsize=%zu\n", n,
                                        ggml_v2_cuda_mul_mat_use_f16(h, f, d),
                                        ggml_v2_cuda_mul_mat_get_wsize(h, f, d));
                            }
                            fprintf(stderr, "q4_0 use=%d wsize=%zu\n", ggml_v2_cuda_mul_mat_use_f16(w, a, d),
                                    ggml_v2_cuda_mul_mat_get_wsize(w, a, d));
                            // The legacy variant has not started: with the switch off nothing is taken.
                            SetQuantsUnshuffled(false);
                            fprintf(stderr, "legacy unstarted=%d\n", ggml_v2_cuda_can_mul_mat(w, a, d));
                        }),
                        "before=0\n1011000 host16=0 gpu16=1\nf16 n=1 use=1 wsize=2\nf16 n=7 use=1 wsize=14\n"
                        "f16 n=4096 use=1 wsize=8192\nq4_0 use=1 wsize=8192\nlegacy unstarted=0\n");
}

namespace {

// One row of the product table. The weight has ne01 rows of ne00 values, src1 has ne11 rows of
// ne00 values and the result is ne01 x ne11. All three tensors repeat this over the given number
// of planes. The unshuffled flag picks both the block layout of the weight and the variant that
// runs.
struct Product {
    const char * name;
    bool unshuffled;
    ggml_v2_type type;
    int64_t ne00, ne01, ne11, planes;
    bool upload;  // the weight moved to the device first (the only way a thin product gets there)
};

// Runs the product on the variant the switch selects and prints its error against the CPU and how
// many Sgemm and GemmEx calls it made.
void run_product(const Product & p) {
    // The switch has to be set before the weight is made, because quantized blocks are written in
    // the layout it selects at that moment.
    SetQuantsUnshuffled(p.unshuffled);
    ggml_v2_context * ctx = host_ctx();
    ggml_v2_tensor * w = weight(ctx, p.type, p.ne00, p.ne01, p.planes, 11);
    // This copies the tensor's header, not its data. The upload below points w->data at device
    // memory, while the copy keeps the host pointer that the CPU comparison reads.
    ggml_v2_tensor host = *w;
    if (p.upload) ggml_v2_cuda_transform_tensor(w);
    ggml_v2_tensor * a = activations(ctx, p.ne00, p.ne11, p.planes, 12);
    ggml_v2_tensor * d = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, p.ne01, p.ne11, p.planes);
    // The type test is needed as well: use_f16 also answers 1 for a q4_0 weight, as the rules test
    // shows, but only an F16 weight is multiplied in halves. The flag tells the comparison which
    // kind of result to expect.
    const bool halves = ggml_v2_cuda_mul_mat_use_f16(w, a, d) && p.type == GGML_V2_TYPE_F16;
    // The extra byte keeps the vector non-empty, so data() is a usable pointer even where no work
    // space is asked for.
    std::vector<char> work(ggml_v2_cuda_mul_mat_get_wsize(w, a, d) + 1);
    // The emulator's counters run on through the whole child, so each product reports the
    // difference from the values taken here.
    const int sgemm = lectern_emu_calls("cublasSgemm_v2");
    const int gemmex = lectern_emu_calls("cublasGemmEx");
    // A refusal prints a line that the expected text does not contain, so a product the table says
    // must reach the device cannot quietly be skipped.
    if (!ggml_v2_cuda_can_mul_mat(w, a, d)) {
        fprintf(stderr, "%s: refused\n", p.name);
        return;
    }
    // The entry point must agree with the switch set above: the current functions read the
    // unshuffled layouts and the legacy ones the others.
    if (p.unshuffled) {
        ggml_v2_cuda_mul_mat(w, a, d, work.data(), work.size());
    } else {
        ggml_v2_cuda_mul_mat_legacy(w, a, d, work.data(), work.size());
    }
    // The comparison takes the saved host header, since after an upload w points to memory the CPU
    // row functions cannot be given.
    const double err = product_error(&host, a, d, halves);
    const double tolerance = 2e-3;
    fprintf(stderr, "%s: %s sgemm=%d gemmex=%d\n", p.name, err <= tolerance ? "ok" : "MISMATCH",
            lectern_emu_calls("cublasSgemm_v2") - sgemm, lectern_emu_calls("cublasGemmEx") - gemmex);
    // Written only on a mismatch. It goes to the same stream as the compared text, so the size of
    // the error shows up in the failure report.
    if (err > tolerance) fprintf(stderr, "  error %g above %g\n", err, tolerance);
    ggml_v2_free(ctx);
}

}  // namespace

// Each path of each variant against the CPU row functions of the same switch value. Sgemm reads
// its inputs as TF32 (10-bit mantissas), so errors are relative to the magnitudes summed: 2e-3.
TEST(CudaV2Products, EveryPathMatchesTheCpu) {
    // The rows with one or two columns are the ones with upload set, because such thin products
    // are refused while their weight is on the host. None of the legacy rows uploads: that variant
    // aborts on a weight in device memory. The last two numbers of a row are columns and planes.
    const Product products[] = {
        {"current f32", true, GGML_V2_TYPE_F32, 64, 48, 40, 1, false},
        {"current f32 planes", true, GGML_V2_TYPE_F32, 32, 32, 32, 3, false},
        {"current f32 one column", true, GGML_V2_TYPE_F32, 64, 48, 1, 1, true},
        {"current f16 half path", true, GGML_V2_TYPE_F16, 64, 40, 33, 2, false},
        {"current f16 one column", true, GGML_V2_TYPE_F16, 64, 40, 1, 1, true},
        {"current q4_0", true, GGML_V2_TYPE_Q4_0, 96, 40, 33, 1, false},
        {"current q4_0 two columns", true, GGML_V2_TYPE_Q4_0, 96, 40, 2, 1, true},
        {"current q4_0 one column", true, GGML_V2_TYPE_Q4_0, 96, 40, 1, 1, true},
        {"current q4_1", true, GGML_V2_TYPE_Q4_1, 64, 33, 32, 2, false},
        {"current q4_1 one column", true, GGML_V2_TYPE_Q4_1, 96, 33, 1, 1, true},
        {"current q5_0", true, GGML_V2_TYPE_Q5_0, 128, 33, 40, 1, false},
        {"current q5_0 one column", true, GGML_V2_TYPE_Q5_0, 96, 33, 1, 1, true},
        {"current q5_1", true, GGML_V2_TYPE_Q5_1, 64, 64, 40, 1, false},
        {"current q5_1 one column", true, GGML_V2_TYPE_Q5_1, 96, 64, 1, 1, true},
        {"current q8_0", true, GGML_V2_TYPE_Q8_0, 64, 512, 33, 1, false},
        {"current q8_0 one column", true, GGML_V2_TYPE_Q8_0, 96, 35, 1, 1, true},
        {"legacy f32", false, GGML_V2_TYPE_F32, 64, 48, 40, 1, false},
        {"legacy f16 half path", false, GGML_V2_TYPE_F16, 64, 40, 33, 1, false},
        {"legacy q4_0", false, GGML_V2_TYPE_Q4_0, 96, 40, 32, 1, false},
        {"legacy q4_1", false, GGML_V2_TYPE_Q4_1, 64, 40, 33, 2, false},
        {"legacy q4_2", false, GGML_V2_TYPE_Q4_2, 96, 40, 32, 1, false},
        {"legacy q4_3", false, GGML_V2_TYPE_Q4_3, 96, 40, 33, 1, false},
        {"legacy q5_0", false, GGML_V2_TYPE_Q5_0, 64, 40, 32, 1, false},
        {"legacy q5_1", false, GGML_V2_TYPE_Q5_1, 64, 40, 33, 1, false},
        {"legacy q8_0", false, GGML_V2_TYPE_Q8_0, 64, 40, 33, 3, false},
    };
    std::string expected;
    for (const Product & p : products) {
        const bool f16 = p.type == GGML_V2_TYPE_F16;
        // A single column skips the float conversion only for quantized weights. F32 has nothing
        // to convert and still makes one Sgemm, and F16 goes through GemmEx whatever the column
        // count.
        const bool vec = p.ne11 == 1 && p.type != GGML_V2_TYPE_F32 && !f16;
        // One BLAS call is expected for each plane. For example, current q4_1 with two planes
        // gives sgemm=2 gemmex=0, current f16 half path with two planes gives sgemm=0 gemmex=2,
        // and current q4_0 one column gives zero for both.
        const int sgemm = f16 || vec ? 0 : (int) p.planes;
        const int gemmex = f16 ? (int) p.planes : 0;
        expected += std::string(p.name) + ": ok sgemm=" + std::to_string(sgemm) + " gemmex=" + std::to_string(gemmex) +
                    "\n";
    }
    EXPECT_CHILD_PRINTS(({
                            start_both();
                            for (const Product & p : products) run_product(p);
                        }),
                        expected);
    // The whole table runs again with deferred streams under two seeds, and the expected text is
    // unchanged. The results and the number of BLAS calls must not depend on when the emulator
    // carries out the queued work. All products share one child, so later ones also meet the pool
    // buffers left by earlier ones.
    for (uint64_t seed : {3, 4}) {
        SCOPED_TRACE("deferred streams, seed " + std::to_string(seed));
        EXPECT_CHILD_PRINTS(({
                                start_both(lectern_emu_streams::deferred, seed);
                                for (const Product & p : products) run_product(p);
                            }),
                            expected);
    }
}

// A single column reaches the device only with its weight there (the product is too small
// otherwise), and the current variant then multiplies the blocks directly: no float copy of the
// weight is made. Two columns convert the weight to floats first.
TEST(CudaV2Products, SingleColumnAllocatesNoFloatWeight) {
    // The weight is already on the device when counting starts, so the buffers counted are for the
    // activations, the result and, with two columns, the float weight. The first round's 96 and 64
    // floats take 384 and 256 bytes. The second needs 192, 128 and 96 x 64 floats, all larger, so
    // no cached buffer can serve it and all three show as new allocations.
    EXPECT_CHILD_PRINTS(({
                            start_both();
                            SetQuantsUnshuffled(true);
                            ggml_v2_context * ctx = host_ctx();
                            for (int64_t cols : {1, 2}) {
                                ggml_v2_tensor * w = weight(ctx, GGML_V2_TYPE_Q4_0, 96, 64, 1, 1);
                                ggml_v2_tensor * a = activations(ctx, 96, cols, 1, 2);
                                ggml_v2_tensor * d = f32_tensor(ctx, 64, cols);
                                // Asked before the upload: both column counts must be refused
                                // while the weight is still on the host.
                                fprintf(stderr, "host=%d ", ggml_v2_cuda_can_mul_mat(w, a, d));
                                ggml_v2_cuda_transform_tensor(w);
                                // The count is taken after the upload, which puts the weight in
                                // device memory and would otherwise be included.
                                const int mallocs = lectern_emu_calls("cudaMalloc");
                                const int sgemm = lectern_emu_calls("cublasSgemm_v2");
                                // No work space is passed. It is there for converting activations
                                // to halves, and a q4_0 weight does not take that path.
                                ggml_v2_cuda_mul_mat(w, a, d, nullptr, 0);
                                fprintf(stderr, "cols=%d buffers=%d sgemm=%d\n", (int) cols,
                                        lectern_emu_calls("cudaMalloc") - mallocs,
                                        lectern_emu_calls("cublasSgemm_v2") - sgemm);
                            }
                        }),
                        "host=0 cols=1 buffers=2 sgemm=0\nhost=0 cols=2 buffers=3 sgemm=1\n");
}

// A padded src1 view: the half path converts it row by row, the float paths copy it in 2D.
TEST(CudaV2Products, PaddedActivationRows) {
    // The view has 64 floats in a row but keeps the parent's stride of 80 floats, 320 bytes
    // instead of 256. Code that took the rows as adjacent would read 16 floats of padding after
    // the first row and shift all later ones.
    EXPECT_CHILD_PRINTS(({
                            start_both();
                            SetQuantsUnshuffled(true);
                            ggml_v2_context * ctx = host_ctx();
                            for (ggml_v2_type t : {GGML_V2_TYPE_F16, GGML_V2_TYPE_F32, GGML_V2_TYPE_Q8_0}) {
                                ggml_v2_tensor * w = weight(ctx, t, 64, 40, 1, 3);
                                ggml_v2_tensor * wide = activations(ctx, 80, 33, 1, 4);
                                // Only the stride comes from the wide tensor; the view shares its
                                // data, so no value is moved before the product runs.
                                ggml_v2_tensor * a = ggml_v2_view_2d(ctx, wide, 64, 33, wide->nb[1], 0);
                                ggml_v2_tensor * packed = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 33);
                                for (int r = 0; r < 33; ++r) {
                                    // Row r starts at float r * 80 in the padded source and at r *
                                    // 64 in the packed copy. The copy holds the same 33 rows
                                    // without gaps, and the CPU result is computed from it, so
                                    // padding that leaks into the device's product shows as a
                                    // mismatch.
                                    memcpy(static_cast<float *>(packed->data) + r * 64,
                                           static_cast<float *>(wide->data) + r * 80, 64 * sizeof(float));
                                }
                                ggml_v2_tensor * d = f32_tensor(ctx, 40, 33);
                                std::vector<char> work(ggml_v2_cuda_mul_mat_get_wsize(w, a, d) + 1);
                                ggml_v2_cuda_mul_mat(w, a, d, work.data(), work.size());
                                fprintf(stderr, "%s %s\n", ggml_v2_type_name(t),
                                        product_error(w, packed, d, t == GGML_V2_TYPE_F16) <= 2e-3 ? "ok" : "MISMATCH");
                            }
                        }),
                        "f16 ok\nf32 ok\nq8_0 ok\n");
}

// An uploaded weight multiplies like the host one; the host bytes stay as they were.
TEST(CudaV2Products, UploadedWeightMultipliesLikeTheHostOne) {
  // Both stream modes must print the same text. In deferred mode the upload has to be complete, or
  // ordered before the product, for the result to be right.
  for (const lectern_emu_streams mode : {lectern_emu_streams::eager, lectern_emu_streams::deferred}) {
    SCOPED_TRACE(mode == lectern_emu_streams::eager ? "eager streams" : "deferred streams");
    EXPECT_CHILD_PRINTS(({
                            start_both(mode, 5);
                            SetQuantsUnshuffled(true);
                            ggml_v2_context * ctx = host_ctx();
                            for (ggml_v2_type t : {GGML_V2_TYPE_F32, GGML_V2_TYPE_F16, GGML_V2_TYPE_Q4_1}) {
                                for (int64_t cols : {1, 40}) {
                                    ggml_v2_tensor * w = weight(ctx, t, 64, 48, 1, 5);
                                    ggml_v2_tensor * a = activations(ctx, 64, cols, 1, 6);
                                    ggml_v2_tensor * host = f32_tensor(ctx, 48, cols);
                                    ggml_v2_tensor * dev = f32_tensor(ctx, 48, cols);
                                    std::vector<char> work(ggml_v2_cuda_mul_mat_get_wsize(w, a, host) + 1);
                                    // With one column the host product is refused, so the host
                                    // tensor gets no result and must not be compared later. The
                                    // flag is kept for that.
                                    const bool ok_host = ggml_v2_cuda_can_mul_mat(w, a, host);
                                    if (ok_host) ggml_v2_cuda_mul_mat(w, a, host, work.data(), work.size());
                                    // Saved before the upload, which replaces w->data with a
                                    // device address. Without it the host bytes could no longer be
                                    // reached through the tensor.
                                    void * const host_data = w->data;
                                    const std::vector<char> bytes(static_cast<char *>(host_data),
                                                                  static_cast<char *>(host_data) + ggml_v2_nbytes(w));
                                    ggml_v2_cuda_transform_tensor(w);
                                    // Both halves matter: the backend mark is what the library
                                    // goes by, and the emulator confirms that the pointer really
                                    // lies in device 0's memory.
                                    const bool moved = w->backend == GGML_V2_BACKEND_GPU && lectern_emu_device_of(w->data) == 0;
                                    ggml_v2_cuda_mul_mat(w, a, dev, work.data(), work.size());
                                    const bool same_bytes = memcmp(bytes.data(), host_data, bytes.size()) == 0;
                                    // The device result against the CPU's, from the host copy.
                                    ggml_v2_tensor hw = *w;
                                    // The header copy is pointed back at the host bytes for the
                                    // CPU comparison, while w itself keeps its device pointer.
                                    hw.data = host_data;
                                    const bool ok = product_error(&hw, a, dev, t == GGML_V2_TYPE_F16) <= 2e-3;
                                    // True without a comparison for one column, where no host
                                    // product ran. With 40 columns the two results must match bit
                                    // for bit, not just within the tolerance: where the weight
                                    // came from must not change the arithmetic.
                                    const bool agree = !ok_host || memcmp(host->data, dev->data, ggml_v2_nbytes(dev)) == 0;
                                    fprintf(stderr, "%s x %d: moved=%d bytes=%d ok=%d agree=%d\n", ggml_v2_type_name(t),
                                            (int) cols, moved, same_bytes, ok, agree);
                                }
                            }
                        }),
                        "f32 x 1: moved=1 bytes=1 ok=1 agree=1\nf32 x 40: moved=1 bytes=1 ok=1 agree=1\n"
                        "f16 x 1: moved=1 bytes=1 ok=1 agree=1\nf16 x 40: moved=1 bytes=1 ok=1 agree=1\n"
                        "q4_1 x 1: moved=1 bytes=1 ok=1 agree=1\nq4_1 x 40: moved=1 bytes=1 ok=1 agree=1\n");
  }
}

namespace {

// Takes one buffer more than the pool has slots (each `size` bytes), gives them all back, then asks
// for `request` bytes and prints what the pool holds and handed out.
template <int kSlots>
void overfill(v2cuda::first_fit_pool<kSlots> & pool, size_t size, size_t request) {
    // Runs in the child, as the whole function is the statement given to EXPECT_CHILD_PRINTS, so
    // each call begins with an empty pool.
    configure_one_device();
    std::vector<std::pair<void *, size_t>> held;
    // The bound is inclusive, giving kSlots + 1 buffers. They are all held at once, so no request
    // can be met by a buffer handed out earlier and every one of them is new.
    for (int i = 0; i <= kSlots; ++i) {
        size_t actual = 0;
        void * p = pool.acquire(size, &actual);
        // The actual size is kept with the pointer because release needs it: the pool later judges
        // by that size whether the buffer is large enough for a request.
        held.push_back({p, actual});
    }
    // Released in the order they were taken, so held[0] lands in the first slot and the last
    // buffer finds the pool full.
    for (auto & h : held) pool.release(h.first, h.second);
    size_t actual = 0;
    void * p = pool.acquire(request, &actual);
    // Comparing with held[0] tells which slot answered. That buffer is either in use again or
    // still cached, so a newly made one cannot have the same address.
    fprintf(stderr, "cached=%d first=%d actual=%zu\n", pool.cached(), p == held[0].first, actual);
}

}  // namespace

// Threads sharing the pool never hold one buffer at once: the spin byte serialises the slots.
TEST(CudaV2Pools, ThreadsNeverShareABuffer) {
    // Each buffer is entered in a set while a thread holds it. An entry that is already there
    // means two threads were given the same buffer, and the child must end with no such case.
    EXPECT_CHILD_PRINTS(({
                            configure_one_device();
                            std::mutex mu;
                            std::set<void *> out;
                            int shared = 0;
                            std::vector<std::thread> threads;
                            for (int t = 0; t < 4; ++t) {
                                // The thread number is captured by value, since the loop variable
                                // changes while earlier threads run; everything else is shared by
                                // reference and outlives the threads, which are joined before the
                                // count is printed.
                                threads.emplace_back([&, t] {
                                    std::mt19937 rng(t);
                                    for (int i = 0; i < 2000; ++i) {
                                        size_t actual = 0;
                                        // Sizes run from 64 to 512 bytes in steps of 64, so a
                                        // request can be met by a larger cached buffer as well as
                                        // by one of its own size. The size that comes back, not
                                        // the one asked for, is returned on release.
                                        void * p = v2cuda::g_pool.acquire(64 * (1 + rng() % 8), &actual);
                                        {
                                            std::lock_guard<std::mutex> lock(mu);
                                            // insert reports false in second when the pointer is
                                            // already present. The set and the counter are both
                                            // guarded by the mutex, while the pool is called
                                            // outside it so that the threads really compete there.
                                            shared += !out.insert(p).second;
                                        }
                                        {
                                            std::lock_guard<std::mutex> lock(mu);
                                            // The entry has to go before the buffer is released.
                                            // The other way round, another thread could acquire
                                            // the buffer at once and find the old entry, which
                                            // would count as sharing although the pool did nothing
                                            // wrong.
                                            out.erase(p);
                                        }
                                        v2cuda::g_pool.release(p, actual);
                                    }
                                });
                            }
                            for (std::thread & th : threads) th.join();
                            fprintf(stderr, "shared=%d\n", shared);
                        }),
                        "shared=0\n");
}

// The release past the last slot frees its buffer with the warning; a request takes the first
// cached buffer large enough, else a new one of its own size.
TEST(CudaV2Pools, FullPoolFreesWithOneWarning) {
    // The pool has 256 slots, so 257 buffers are taken, 256 are cached and one is freed with the
    // warning. The request for 100 bytes is met by the first slot's 256-byte buffer, which leaves
    // 255 cached and reports the buffer's full size.
    EXPECT_CHILD_PRINTS(overfill(v2cuda::g_pool, 256, 100),
                        "WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS\ncached=255 first=1 actual=256\n");
    // Here 17 buffers of 512 bytes meet 16 slots. None is large enough for 1024 bytes, so the
    // request makes a new buffer and all 16 stay cached.
    EXPECT_CHILD_PRINTS(overfill(v2cuda::g_pool_legacy, 512, 1024),
                        "WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS_V2\ncached=16 first=0 actual=1024\n");
}

TEST(CudaV2Pinned, SwitchedOffFailingAndGranted) {
    struct Case {
        const char * name;
        void (*run)();
        std::string expected;
    } cases[] = {
        {"GGML_V2_CUDA_NO_PINNED empty: a silent null",
         [] {
             configure_one_device();
             setenv("GGML_V2_CUDA_NO_PINNED", "", 1);
             // The count shows that the runtime is not asked at all when pinning is switched off,
             // so a null from here is no sign of a failed allocation.
             fprintf(stderr, "null=%d calls=%d\n", ggml_v2_cuda_host_malloc(1 << 20) == nullptr,
                     lectern_emu_calls("cudaMallocHost"));
         },
         "null=1 calls=0\n"},
        {"a failing pinned allocation: null and one warning",
         [] {
             configure_one_device();
             // The child inherits the environment of the test run. If the variable were set there,
             // the allocation would be skipped and the planted failure would not be reached.
             unsetenv("GGML_V2_CUDA_NO_PINNED");
             lectern_emu_fail("cudaMallocHost", cudaErrorMemoryAllocation);
             // 3 << 19 is 1572864 bytes, which is 1.5 times 1048576 and prints as 1.50 MB in the
             // warning. The warning appears first in the expected text because it is written
             // during the call.
             fprintf(stderr, "null=%d\n", ggml_v2_cuda_host_malloc(size_t(3) << 19) == nullptr);
         },
         "WARNING: failed to allocate 1.50 MB of pinned memory: " +
             std::string(cudaGetErrorString(cudaErrorMemoryAllocation)) + "\nnull=1\n"},
        {"granted and freed",
         [] {
             configure_one_device();
             unsetenv("GGML_V2_CUDA_NO_PINNED");
             void * p = ggml_v2_cuda_host_malloc(4096);
             // Writing the whole block checks that the pointer can be used by the host over its
             // full length.
             memset(p, 1, 4096);
             ggml_v2_cuda_host_free(p);
             fprintf(stderr, "freed=%d\n", lectern_emu_calls("cudaFreeHost"));
         },
         "freed=1\n"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_CHILD_PRINTS(c.run(), c.expected);
    }
}

// k = 40: two blocks of 16 values are converted, the last 8 floats stay as they were.
TEST(CudaV2Legacy, Q4_3LauncherConvertsWholeBlocksOnly) {
    // Three blocks hold 48 quantized values, but the launcher is asked for 40. The expected array
    // is all -7 with its first 32 values dequantized on the CPU, and the device array has -7 in
    // floats 32 to 39. A launcher that rounded 40 up would also convert the third block and
    // overwrite them, which would show in the difference count and in the printed last value.
    EXPECT_CHILD_PRINTS(({
                            configure_one_device();
                            const std::vector<float> v = seeded(48, 9);
                            std::vector<ggml_v2_block_q4_3> q(3);
                            lectern::v2::rows::quantize_q4_3_reference(v.data(), q.data(), 48);
                            std::vector<float> want(40, -7.0f);
                            lectern::v2::rows::dequantize_q4_3(q.data(), want.data(), 32);
                            void * dq = nullptr;
                            float * dy = nullptr;
                            cudaMalloc(&dq, sizeof(ggml_v2_block_q4_3) * 3);
                            cudaMalloc((void **) &dy, 40 * sizeof(float));
                            cudaMemcpy(dq, q.data(), sizeof(ggml_v2_block_q4_3) * 3, cudaMemcpyHostToDevice);
                            cudaMemcpy(dy, want.data() + 32, 8 * sizeof(float), cudaMemcpyHostToDevice);  // -7s
                            cudaMemcpy(dy + 32, want.data() + 32, 8 * sizeof(float), cudaMemcpyHostToDevice);
                            dequantize_row_q4_3_cuda(dq, dy, 40, nullptr);
                            std::vector<float> got(40);
                            cudaMemcpy(got.data(), dy, 40 * sizeof(float), cudaMemcpyDeviceToHost);
                            int diff = 0;
                            for (int i = 0; i < 40; ++i) diff += std::fabs(got[i] - want[i]) > 1e-6f;
                            fprintf(stderr, "diff=%d tail=%g\n", diff, got[39]);
                        }),
                        "diff=0 tail=-7\n");
}

// The per-block functions the legacy kernels run, on the CPU, against the library's row functions.
TEST(CudaV2Legacy, BlockFunctionsAreTheRowFunctions) {
    // Set first because ggml_v2_active_quantize_fns follows the switch. No device is used, so this
    // runs in the test process itself and the switch keeps this value afterwards.
    SetQuantsUnshuffled(false);
    for (ggml_v2_type t : {GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_Q4_1, GGML_V2_TYPE_Q4_2, GGML_V2_TYPE_Q4_3,
                           GGML_V2_TYPE_Q5_0, GGML_V2_TYPE_Q5_1, GGML_V2_TYPE_Q8_0}) {
        SCOPED_TRACE(ggml_v2_type_name(t));
        // 96 values divide evenly into blocks of 16 and of 32, so no type is left with a partial
        // block.
        const int n = 96;
        const std::vector<float> v = seeded(n, 21);
        // ggml_v2_type_size gives the bytes of a block, not of a value. Multiplying by n before
        // dividing by the block length keeps the integer division exact.
        std::vector<char> q(ggml_v2_type_size(t) * n / ggml_v2_blck_size(t));
        const ggml_v2_quantize_fns f = ggml_v2_active_quantize_fns(t);
        f.quantize_row_reference(v.data(), q.data(), n);
        std::vector<float> want(n), got(n);
        f.dequantize_row(q.data(), want.data(), n);
        using fn = void (*)(const void *, int64_t, float *);
        // The last branch takes whatever is left, which is Q8_0 for the list above. A type added
        // to the list needs a branch here, or its blocks would be read by the q8_0 function.
        fn block = t == GGML_V2_TYPE_Q4_0   ? v2cuda::legacy_block_q4_0
                   : t == GGML_V2_TYPE_Q4_1 ? v2cuda::legacy_block_q4_1
                   : t == GGML_V2_TYPE_Q4_2 ? v2cuda::legacy_block_q4_2
                   : t == GGML_V2_TYPE_Q4_3 ? v2cuda::legacy_block_q4_3
                   : t == GGML_V2_TYPE_Q5_0 ? v2cuda::legacy_block_q5_0
                   : t == GGML_V2_TYPE_Q5_1 ? v2cuda::legacy_block_q5_1
                                            : v2cuda::legacy_block_q8_0;
        // Each call gets the start of both arrays and a block index, so the function has to find
        // its block and its place in the output from b.
        for (int b = 0; b < n / ggml_v2_blck_size(t); ++b) block(q.data(), b, got.data());
        // Compared bit for bit, so the block functions must do the same arithmetic as the row
        // functions and not just come close.
        EXPECT_EQ(0, memcmp(want.data(), got.data(), n * sizeof(float)));
    }
}

// The pair functions the current kernels run, on the CPU, against the unshuffled row functions.
TEST(CudaV2Current, PairFunctionsAreTheRowFunctions) {
    SetQuantsUnshuffled(true);
    // Q4_2 and Q4_3 are left out because the current variant has no conversion for them; the fatal
    // test below relies on that for Q4_2.
    for (ggml_v2_type t : {GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_Q4_1, GGML_V2_TYPE_Q5_0, GGML_V2_TYPE_Q5_1,
                           GGML_V2_TYPE_Q8_0}) {
        SCOPED_TRACE(ggml_v2_type_name(t));
        const int n = 96;
        const std::vector<float> v = seeded(n, 22);
        std::vector<char> q(ggml_v2_type_size(t) * n / ggml_v2_blck_size(t));
        const ggml_v2_quantize_fns f = ggml_v2_active_quantize_fns(t);
        f.quantize_row_reference(v.data(), q.data(), n);
        std::vector<float> want(n), got(n);
        f.dequantize_row(q.data(), want.data(), n);
        // Q8_0 again falls through to the last branch, so the list and this choice have to be
        // changed together.
        const dequantize_kernel_t pair = t == GGML_V2_TYPE_Q4_0   ? v2cuda::pair_q4_0
                                         : t == GGML_V2_TYPE_Q4_1 ? v2cuda::pair_q4_1
                                         : t == GGML_V2_TYPE_Q5_0 ? dequantize_q5_0
                                         : t == GGML_V2_TYPE_Q5_1 ? dequantize_q5_1
                                                                  : v2cuda::pair_q8_0;
        // qr is how many values share one step of the in-block index: two for the types with a
        // 4-bit part, one for q8_0.
        const int qr = t == GGML_V2_TYPE_Q8_0 ? 1 : 2;
        // o is the distance between the two values of a pair in the output: neighbours for q8_0,
        // half a block of 32 apart for the others.
        const int o = qr == 1 ? 1 : 16;
        for (int i = 0; i < n; i += 2) {  // the pairs as the to-float kernel visits them
            // For i = 34 the block starts at 32 and i % 32 is 2. With qr = 2 that gives iqs = 1,
            // and the pair goes to 33 and 49. For q8_0 iqs is 2 and the pair goes to 34 and 35.
            // Over the 16 steps of a block, both patterns fill all 32 places once.
            const int iqs = (i % 32) / qr, start = i - i % 32;
            float2 pv;
            pair(q.data(), i / 32, iqs, pv);
            got[start + iqs] = pv.x;
            got[start + iqs + o] = pv.y;
        }
        EXPECT_EQ(0, memcmp(want.data(), got.data(), n * sizeof(float)));
    }
}

namespace {

// A 64 x 64 product of a seeded weight of type t, written in the layout the switch selects now.
struct square {
    ggml_v2_tensor * w;
    ggml_v2_tensor * a;
    ggml_v2_tensor * d;
};

square make_square(ggml_v2_type t) {
    // The context is not handed back, so callers cannot free it. The fatal cases that use it end
    // their process anyway.
    ggml_v2_context * ctx = host_ctx();
    // The switch must have its intended value before this call, because it fixes the layout of
    // quantized blocks. The cases that mix layouts and variants change it only afterwards.
    return {weight(ctx, t, 64, 64, 1, 1), activations(ctx, 64, 64, 1, 2), f32_tensor(ctx, 64, 64)};
}

}  // namespace

// The fatal ends: assertions abort with their condition, failed calls after start-up exit with 1.
TEST(CudaV2Fatal, AssertionsAndFailedCalls) {
    // Each statement runs in a process of its own, so a case starts its own device and leaves
    // nothing to the next. In the first, 48 columns are not a multiple of the block size; the same
    // buffer can stand for all three arguments since the assertion fires before any of them is
    // read.
    EXPECT_DEATH(({
                     configure_one_device();
                     float * dy = nullptr;
                     cudaMalloc((void **) &dy, 64 * sizeof(float));
                     v2cuda::mul_mat_vec_current(GGML_V2_TYPE_Q4_0)(dy, dy, dy, 48, 1, nullptr);
                 }),
                 pattern("GGML_V2_ASSERT: otherarch/ggml_v2-cuda:@: ncols % CUDA_DMMV_BLOCK_SIZE == 0"));
    // The upload takes a single matrix, and the third dimension of 2 breaks that rule. The weight
    // is left unfilled, as the shape is refused before its bytes matter.
    EXPECT_DEATH(({
                     start_both();
                     SetQuantsUnshuffled(true);
                     ggml_v2_context * ctx = host_ctx();
                     ggml_v2_tensor * w = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_Q4_0, 64, 64, 2);
                     ggml_v2_cuda_transform_tensor(w);
                 }),
                 pattern("GGML_V2_ASSERT: otherarch/ggml_v2-cuda:@: tensor->ne[2] == 1 && tensor->ne[3] == 1"));
    // can_mul_mat cannot be relied on to turn this away: under the same switch value it accepts a
    // q4_2 weight, as the rules test shows. The assertion in the product is what stops it.
    EXPECT_DEATH(({
                     start_both();  // leaves the switch off: the q4_2 blocks are written in its layout
                     const square p = make_square(GGML_V2_TYPE_Q4_2);
                     SetQuantsUnshuffled(true);  // the current variant has no launcher for them
                     ggml_v2_cuda_mul_mat(p.w, p.a, p.d, nullptr, 0);
                 }),
                 pattern("GGML_V2_ASSERT: otherarch/ggml_v2-cuda:@: to_fp32_cuda != nullptr"));
    // A weight uploaded under the unshuffled layouts meets the legacy variant.
    EXPECT_DEATH(({
                     start_both();
                     SetQuantsUnshuffled(true);
                     const square p = make_square(GGML_V2_TYPE_Q4_0);
                     ggml_v2_cuda_transform_tensor(p.w);
                     SetQuantsUnshuffled(false);
                     ggml_v2_cuda_mul_mat_legacy(p.w, p.a, p.d, nullptr, 0);
                 }),
                 pattern("GGML_V2_ASSERT: otherarch/ggml_v2-cuda-legacy:@: a weight in device memory needs the "
                         "unshuffled offload variant"));
    // A weight on the device while the selected variant never started.
    EXPECT_DEATH(({
                     configure_one_device();
                     start(true);
                     const square p = make_square(GGML_V2_TYPE_Q4_0);
                     ggml_v2_cuda_transform_tensor(p.w);
                     SetQuantsUnshuffled(false);
                     ggml_v2_cuda_can_mul_mat(p.w, p.a, p.d);
                 }),
                 pattern("GGML_V2_ASSERT: otherarch/ggml_v2-cuda:@: a weight in device memory needs the offload "
                         "variant of the layout switch"));
    // The failure is planted after start-up and after the tensors are made, so it falls on the
    // product's own device buffers. start_both leaves the switch off, which matches the legacy
    // call. A failed runtime call ends with exit code 1, not an abort, and names the error by
    // number, 2, and by text.
    EXPECT_EXIT(({
                    start_both();
                    const square p = make_square(GGML_V2_TYPE_F32);
                    lectern_emu_fail("cudaMalloc", cudaErrorMemoryAllocation);
                    ggml_v2_cuda_mul_mat_legacy(p.w, p.a, p.d, nullptr, 0);
                }),
                ::testing::ExitedWithCode(1),
                pattern("CUDA error 2 at otherarch/ggml_v2-cuda-legacy:@: " +
                        std::string(cudaGetErrorString(cudaErrorMemoryAllocation)) + "\n"));
    // The q8_0 weight takes the path that converts to floats and then calls Sgemm, so the failure
    // comes late in the product. The message carries the status number, 13 for
    // CUBLAS_STATUS_EXECUTION_FAILED, with no text after it.
    EXPECT_EXIT(({
                    start_both();
                    SetQuantsUnshuffled(true);
                    const square p = make_square(GGML_V2_TYPE_Q8_0);
                    lectern_emu_fail("cublasSgemm_v2", CUBLAS_STATUS_EXECUTION_FAILED);
                    ggml_v2_cuda_mul_mat(p.w, p.a, p.d, nullptr, 0);
                }),
                ::testing::ExitedWithCode(1), pattern("cuBLAS error 13 at otherarch/ggml_v2-cuda:@\n"));
}

// Through a graph: once the variant the switch selects has started, the CPU's matrix product
// hands a large product to it (one Sgemm for a float weight, the device's dequantization then an
// Sgemm for a quantized one), under both switch values, and the result is the CPU's.
TEST(CudaV2Products, GraphProductsGoToTheStartedVariant) {
    EXPECT_CHILD_PRINTS(({
                            start_both();
                            for (bool unshuffled : {true, false}) {
                                // Set before the tensors are made, so the q4_0 weight is written
                                // in the layout that the selected variant reads.
                                SetQuantsUnshuffled(unshuffled);
                                ggml_v2_context * ctx = host_ctx();
                                for (ggml_v2_type t : {GGML_V2_TYPE_F32, GGML_V2_TYPE_Q4_0}) {
                                    ggml_v2_tensor * w = weight(ctx, t, 96, 40, 1, 1);
                                    ggml_v2_tensor * a = activations(ctx, 96, 33, 1, 2);
                                    ggml_v2_tensor * d = ggml_v2_mul_mat(ctx, w, a);
                                    ggml_v2_cgraph gf = ggml_v2_build_forward(d);
                                    // Four threads take part in the graph, yet one Sgemm is
                                    // expected: the product must be handed over once, not once per
                                    // thread.
                                    gf.n_threads = 4;
                                    // Taken just before the graph runs, since building it only
                                    // records the product and computes nothing.
                                    const int sgemm = lectern_emu_calls("cublasSgemm_v2");
                                    ggml_v2_graph_compute(ctx, &gf);
                                    fprintf(stderr, "%s %s: sgemm=%d ok=%d\n", unshuffled ? "current" : "legacy",
                                            ggml_v2_type_name(t), lectern_emu_calls("cublasSgemm_v2") - sgemm,
                                            product_error(w, a, d, false) < 2e-3);
                                }
                                // Releases the weights, activations and results of this switch
                                // value together; the next round makes new ones in the other
                                // layout.
                                ggml_v2_free(ctx);
                            }
                        }),
                        "current f32: sgemm=1 ok=1\ncurrent q4_0: sgemm=1 ok=1\n"
                        "legacy f32: sgemm=1 ok=1\nlegacy q4_0: sgemm=1 ok=1\n");
}
