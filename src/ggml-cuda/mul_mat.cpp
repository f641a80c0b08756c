/*
 * Chooses how a matrix product runs on CUDA and carries it out, for one device or for weights
 * split by rows over several. Operand properties are gathered into a description, a selector maps
 * it to a path, and the path either calls a dedicated routine or enters the general driver with a
 * slice operation. The support queries use the same description and selector as the dispatch, so
 * both must keep agreeing. The driver stages inputs, runs the slices on each device's streams and
 * returns the results, using events to order devices. The expert product gathers the rows that
 * select each expert and sends them through the same dispatch.
 */
#include "ggml-cuda/mul_mat.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "core/quants/block_records.h"
#include "ggml-cuda/device.h"
#include "ggml-cuda/dmmv.cuh"
#include "ggml-cuda/errors.h"
#include "ggml-cuda/extra.h"
#include "ggml-cuda/flatten.h"
#include "ggml-cuda/mmq.cuh"
#include "ggml-cuda/mmvq.cuh"
#include "ggml-cuda/mul_mat_cublas.cuh"
#include "ggml-cuda/mul_mat_engine.h"
#include "ggml-cuda/mul_mat_vec_f16.cuh"
#include "ggml-cuda/pool.h"
#include "ggml-cuda/quantize_q8_1.cuh"
#include "ggml-cuda/split.h"

// The driver's src1 rows are padded to a multiple of this many values for the q8_1 form.
#define MATRIX_ROW_PADDING 512
// Apart from the iq2 types, a one-column product takes a matrix-vector path only if its row length
// is a multiple of this: 4096 qualifies, 4100 leaves a remainder of 4 and goes to the
// matrix-matrix paths.
#define GGML_CUDA_DMMV_X 32
// The width of the src1 column blocks of a product split over several devices.
#define MUL_MAT_SRC1_COL_STRIDE 128

namespace lectern::cuda {

namespace {

// The types that may take the tiled quantized product. A quantized type outside this list falls
// through to cublas in the selector when no matrix-vector path fits.
bool mmq_type(ggml_type t) {
    switch (t) {
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q2_K:
        case GGML_TYPE_Q3_K:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_Q6_K: return true;
        default: return false;
    }
}

bool is_iq2(ggml_type t) { return t == GGML_TYPE_IQ2_XXS || t == GGML_TYPE_IQ2_XS; }

// Contiguous, or its dimensions in some order form one packed block of elements.
bool packed(const ggml_tensor * t) {
    if (ggml_is_contiguous(t)) {
        return true;
    }
    // The dimensions are visited from the smallest stride up, and each stride must equal the bytes
    // covered so far. F32 with ne = {4, 3, 1, 1} and nb = {12, 4, 48, 48} passes: dimension 1 has
    // stride 4, which grows the expected stride to 12, and dimension 0 has exactly that.
    int order[GGML_MAX_DIMS] = {0, 1, 2, 3};
    std::sort(order, order + GGML_MAX_DIMS, [t](int a, int b) { return t->nb[a] < t->nb[b]; });
    size_t expected = ggml_type_size(t->type);
    // A type that stores several values per block can pass only through the contiguity test above.
    if (ggml_blck_size(t->type) != 1) {
        return false;
    }
    for (int k = 0; k < GGML_MAX_DIMS; ++k) {
        const int d = order[k];
        // The stride of a dimension of length one is never stepped over, so its value must not
        // decide the answer.
        if (t->ne[d] == 1) {
            continue;
        }
        if (t->nb[d] != expected) {
            return false;
        }
        expected *= (size_t) t->ne[d];
    }
    return true;
}

bool on_device(const ggml_tensor * t) {
    return t->backend == GGML_BACKEND_GPU || t->backend == GGML_BACKEND_GPU_SPLIT;
}

}  // namespace

const char * mul_mat_path_name(mul_mat_path path) {
    switch (path) {
        case mul_mat_path::p021: return "p021";
        case mul_mat_path::nc: return "nc";
        case mul_mat_path::batched_cublas: return "batched_cublas";
        case mul_mat_path::cublas: return "cublas";
        case mul_mat_path::dmmv: return "dmmv";
        case mul_mat_path::mmvq: return "mmvq";
        case mul_mat_path::mmq: return "mmq";
        default: return "unsupported";
    }
}

// Depends on the description alone, with no device state, so the same description gives the same
// path everywhere. The order of the tests is part of the rule, because several conditions overlap
// and the first match wins.
mul_mat_path choose_mul_mat_path(const mul_mat_desc & d) {
    const bool quantized = ggml_is_quantized(d.type0);
    // Below compute capability 700 the column count does not matter; from 700 on, the tiled
    // product needs the setting or at most 32 columns. At 750 with the setting off, 32 columns
    // give mmq and 33 give cublas.
    const bool use_mmq = d.min_cc >= 610 && quantized && mmq_type(d.type0) &&
                         (d.min_cc < 700 || d.use_mul_mat_q || d.ne11 <= 32);
    // The dedicated F16 routines are chosen only for unsplit weights with all three tensors in
    // device memory; the other cases need the staging that the general driver does.
    const bool whole = !d.split && d.all_on_device;
    // This stands before the nc test, which a permuted src0 can satisfy too.
    if (whole && d.min_cc < 700 && d.type0 == GGML_TYPE_F16 && d.src0_permuted && d.src1_permuted && d.ne11 == 1) {
        return mul_mat_path::p021;
    }
    if (whole && d.min_cc < 700 && d.type0 == GGML_TYPE_F16 && !d.src0_contiguous && !d.src1_transposed &&
        d.ne11 == 1) {
        return mul_mat_path::nc;
    }
    // The batched call reads src1 converted as one dense run: only for halves or a packed src1.
    if (whole && d.min_cc >= 700 && d.type0 == GGML_TYPE_F16 && !d.src0_transposed && !d.src1_transposed &&
        (d.planes1 > 1 || d.batched_one_plane) && (d.type1 == GGML_TYPE_F16 || d.src1_packed)) {
        return mul_mat_path::batched_cublas;
    }
    // F32 weights go to cublas whatever the number of columns, so the one-column tests below
    // concern quantized and F16 weights.
    if (d.type0 == GGML_TYPE_F32) {
        return mul_mat_path::cublas;
    }
    if (quantized || d.type0 == GGML_TYPE_F16) {
        // The dequantizing kernels have no iq2 body: one column of those goes to mmvq.
        if (is_iq2(d.type0) && d.ne11 == 1 && d.type1 == GGML_TYPE_F32) {
            return mul_mat_path::mmvq;
        }
        // One column of whole 32-value groups: a quantized matrix on a capable device goes to mmvq
        // if src1 is a single row in total. F16 weights, devices below 610 and a src1 with several
        // planes go to dmmv. Q4_0 with ne00 = 4096 at 750 gives mmvq for nrows1 = 1 and dmmv for
        // nrows1 = 4.
        if (d.ne11 == 1 && d.ne00 % GGML_CUDA_DMMV_X == 0 && d.type1 == GGML_TYPE_F32) {
            if (d.min_cc >= 610 && quantized && d.nrows1 == 1) {
                return mul_mat_path::mmvq;
            }
            return mul_mat_path::dmmv;
        }
        // F16 weights with more than one column end at cublas, because use_mmq requires a
        // quantized type.
        return use_mmq ? mul_mat_path::mmq : mul_mat_path::cublas;
    }
    return mul_mat_path::unsupported;
}

// Fills in what the tensors alone determine. The settings use_mul_mat_q and batched_one_plane keep
// their zero values from the initialisation, and a caller that knows the devices must set the
// capability.
mul_mat_desc describe_mul_mat_operands(const ggml_tensor * src0, const ggml_tensor * src1, const ggml_tensor * dst) {
    mul_mat_desc d{};
    d.type0 = src0->type;
    d.type1 = src1->type;
    d.ne00 = src0->ne[0];
    d.ne11 = src1->ne[1];
    d.nrows1 = ggml_nrows(src1);
    d.planes1 = src1->ne[2] * src1->ne[3];
    d.split = src0->backend == GGML_BACKEND_GPU_SPLIT;
    d.all_on_device = on_device(src0) && src1->backend == GGML_BACKEND_GPU && dst->backend == GGML_BACKEND_GPU;
    // The largest value passes every minimum-capability test in the selector until a real device
    // lowers it.
    d.min_cc = INT_MAX;
    d.src0_contiguous = ggml_is_contiguous(src0);
    d.src0_permuted = ggml_is_permuted(src0);
    d.src1_permuted = ggml_is_permuted(src1);
    d.src0_transposed = ggml_is_transposed(src0);
    d.src1_transposed = ggml_is_transposed(src1);
    d.src1_packed = packed(src1);
    return d;
}

// Adds the device state in force to the operand description. For split weights src0->buffer is
// dereferenced, so it must not be null; mul_mat_supported makes sure of that by asking
// driver_takes first.
mul_mat_desc describe_mul_mat(const ggml_tensor * src0, const ggml_tensor * src1, const ggml_tensor * dst) {
    mul_mat_desc d = describe_mul_mat_operands(src0, src1, dst);
    d.min_cc = g_device_count > 0 ? g_device_caps[g_main_device].compute_capability : INT_MAX;
    if (d.split) {
        // The least capable device that computes rows decides.
        const float * tensor_split = split_of(src0->buffer->buft);
        // Starting from the maximum lets the loop take a minimum, and the main device's own value
        // no longer counts unless it holds rows. With rows on devices of 750 and 610 the result is
        // 610; a device of 520 with an empty range does not lower it.
        d.min_cc = INT_MAX;
        for (int id = 0; tensor_split != nullptr && id < g_device_count; ++id) {
            int64_t row_low, row_high;
            split_rows(src0->ne[1], src0->type, tensor_split, id, &row_low, &row_high);
            if (row_low != row_high) {
                d.min_cc = std::min(d.min_cc, g_device_caps[id].compute_capability);
            }
        }
    }
    d.use_mul_mat_q = g_use_mul_mat_q;
    return d;
}

namespace {

// Paths whose device code this build has.
bool path_built(mul_mat_path p) {
    // The list covers each named path, so in effect it rejects unsupported.
    return p == mul_mat_path::p021 || p == mul_mat_path::nc || p == mul_mat_path::batched_cublas ||
           p == mul_mat_path::cublas || p == mul_mat_path::dmmv || p == mul_mat_path::mmvq || p == mul_mat_path::mmq;
}

// The driver's own limits: one plane count relation, a src1 of one plane unless F32, an F32 dst;
// split weights are one matrix of a split buffer, multiplied by a src1 the other devices can copy.
bool driver_takes(const ggml_tensor * src0, const ggml_tensor * src1, const ggml_tensor * dst) {
    const bool split = src0->backend == GGML_BACKEND_GPU_SPLIT;
    // The null test on the buffer comes first because the next test reads through it. A strided
    // src1 in device memory is refused, since the driver's copies between devices take dense
    // columns.
    if (split && (src0->buffer == nullptr || split_of(src0->buffer->buft) == nullptr || src0->ne[2] != 1 ||
                  src0->ne[3] != 1 || src1->ne[2] != 1 || src1->ne[3] != 1 ||
                  (src1->backend == GGML_BACKEND_GPU && !ggml_is_contiguous(src1)))) {
        return false;
    }
    // Each src0 plane serves an equal run of src1 planes: 2 against 6 is accepted and reuses each
    // one three times, while 4 against 6 is refused.
    return src0->ne[3] == src1->ne[3] && src1->ne[2] >= src0->ne[2] && src1->ne[2] % src0->ne[2] == 0 &&
           (src1->type == GGML_TYPE_F32 || (src1->ne[2] == 1 && src1->ne[3] == 1)) && dst->type == GGML_TYPE_F32 &&
           dst->backend != GGML_BACKEND_GPU_SPLIT && src1->backend != GGML_BACKEND_GPU_SPLIT &&
           (src1->type == GGML_TYPE_F32 || src1->type == GGML_TYPE_F16);
}

}  // namespace

// The driver's limits are tested before the path is chosen, because describing split weights
// relies on the buffer that those limits check.
bool mul_mat_supported(const ggml_tensor * node) {
    const ggml_tensor * src0 = node->src[0];
    const ggml_tensor * src1 = node->src[1];
    if (!driver_takes(src0, src1, node)) {
        return false;
    }
    const mul_mat_path path = choose_mul_mat_path(describe_mul_mat(src0, src1, node));
    // The quantized matrix-vector product takes a src1 of one row only (one column, one plane).
    if (path == mul_mat_path::mmvq && ggml_nrows(src1) != 1) {
        // Reached by an iq2 matrix whose src1 has one column in each of several planes: the
        // selector tests the total row count only for the other types.
        return false;
    }
    return path_built(path);
}

// Sources 0 and 1 are the ids and src1, and the experts follow from source 2. That layout is why
// n_as may be at most GGML_MAX_SRC - 2.
bool mul_mat_id_supported(const ggml_tensor * node) {
    const ggml_tensor * ids = node->src[0];
    const ggml_tensor * src1 = node->src[1];
    const int n_as = node->op_params[1];
    if (ids->type != GGML_TYPE_I32 || src1->type != GGML_TYPE_F32 || node->type != GGML_TYPE_F32 ||
        src1->ne[2] != 1 || src1->ne[3] != 1 || !ggml_is_contiguous(src1) || !ggml_is_contiguous(node) ||
        n_as < 1 || n_as > GGML_MAX_SRC - 2) {
        return false;
    }
    // One column is multiplied in place: both ends must be on the device.
    if (src1->ne[1] == 1 && (src1->backend != GGML_BACKEND_GPU || node->backend != GGML_BACKEND_GPU)) {
        return false;
    }
    // Each expert runs on as many columns as select it, down to one: the quantized products of
    // one and of few columns are not built, so only F32 and F16 experts run here.
    for (int i = 0; i < n_as; ++i) {
        // Dispatch multiplies each selected expert as an ordinary product, so one unsuitable
        // expert rules out the whole node, even if no row were to select it.
        const ggml_tensor * a = node->src[i + 2];
        if (a == nullptr || (a->type != GGML_TYPE_F32 && a->type != GGML_TYPE_F16) || a->ne[2] != 1 ||
            a->ne[3] != 1 || a->backend == GGML_BACKEND_GPU_SPLIT) {
            return false;
        }
    }
    return true;
}

}  // namespace lectern::cuda

using lectern::cuda::mul_mat_path;

namespace {

// One device's part of a product: its scratch blocks (released in reverse order), its operands'
// addresses on the device and the rows of dst it computes.
struct ggml_cuda_mul_mat_slice {
    // A block stays empty where the operand is used in place, so releasing it leaves the tensor's
    // own memory alone.
    lectern::cuda::engine_block<char> src0_dd_alloc;
    lectern::cuda::engine_block<float> src1_ddf_alloc;
    lectern::cuda::engine_block<char> src1_ddq_alloc;  // src1 as q8_1 blocks, for the quantized products
    lectern::cuda::engine_block<float> dst_dd_alloc;
    lectern::cuda::engine_block<char> scratch_alloc;  // the slice operations' conversions, per stream

    // The addresses the slice loop works with. Each points either into a block above or at the
    // tensor's data on this device, and in the second case it is borrowed.
    char * src0_dd = nullptr;
    float * src1_ddf = nullptr;
    char * src1_ddq = nullptr;
    float * dst_dd = nullptr;

    // The range is half open, and equal bounds mean that a device of a split product has no rows
    // and is skipped.
    int64_t row_low = 0;
    int64_t row_high = 0;
    // Stays zero unless the blocks rotate over several devices with the cublas operation.
    size_t scratch_per_stream = 0;
};

}  // namespace

// Works in four stages: place or allocate each used device's operands, mark the main device's
// inputs as ready, queue the products block by block and plane by plane, then make the main
// device's stream 0 wait for the others. The slice operation sees dense operands for one plane and
// one range of columns, and need not know where the tensors live. With a device-resident dst the
// call returns without waiting for the result.
void ggml_cuda_op_mul_mat(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                          ggml_cuda_mul_mat_slice_op op, const bool convert_src1_to_q8_1) {
    const lectern::cuda::mul_mat_engine & e = lectern::cuda::engine();
    const int n_devices = *e.device_count;
    const int main_device = *e.main_device;

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t ne03 = src0->ne[3];

    const int64_t ne10 = src1->ne[0];
    const int64_t ne11 = src1->ne[1];
    const int64_t ne12 = src1->ne[2];
    const int64_t ne13 = src1->ne[3];

    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = dst->ne[1];

    const int nb2 = (int) dst->nb[2];
    const int nb3 = (int) dst->nb[3];

    MM_ASSERT(ne03 == ne13);
    MM_ASSERT(dst->backend != GGML_BACKEND_GPU_SPLIT);
    MM_ASSERT(src1->backend != GGML_BACKEND_GPU_SPLIT);
    MM_ASSERT(src1->type == GGML_TYPE_F32 || (src1->ne[2] == 1 && src1->ne[3] == 1));
    MM_ASSERT(ne12 >= ne02 && ne12 % ne02 == 0);
    MM_ASSERT(!convert_src1_to_q8_1 || src1->type == GGML_TYPE_F32);

    // How many consecutive src1 planes share one src0 plane: 6 planes against 2 give 3.
    const int64_t i02_divisor = ne12 / ne02;
    const size_t src0_ts = ggml_type_size(src0->type);
    const size_t src0_bs = ggml_blck_size(src0->type);
    // The padding sets the distance between converted rows: ne10 = 4100 is padded to 4608 values,
    // which is 144 blocks or 5184 bytes per row. Every offset into a q8_1 buffer below must use
    // this row size.
    const int64_t src1_padded_col_size = GGML_PAD(ne10, MATRIX_ROW_PADDING);
    // One src1 row as q8_1 blocks of 36 bytes per 32 values.
    const size_t q8_1_row_bytes = (size_t) src1_padded_col_size / QK8_1 * 36;
    const int64_t nrows1 = ggml_nrows(src1);

    const bool src0_on_device = src0->backend == GGML_BACKEND_GPU || src0->backend == GGML_BACKEND_GPU_SPLIT;
    const bool src0_is_contiguous = ggml_is_contiguous(src0);
    const bool src1_is_contiguous = ggml_is_contiguous(src1);

    const bool split = src0->backend == GGML_BACKEND_GPU_SPLIT;
    // Together with the checks above these leave a split product a single plane, so the plane loop
    // runs once and each block records its event once.
    MM_ASSERT(!(split && ne02 > 1));
    MM_ASSERT(!(split && ne03 > 1));
    MM_ASSERT(!(split && ne02 < ne12));
    const ggml_tensor_extra_gpu * src0_extra = split ? static_cast<const ggml_tensor_extra_gpu *>(src0->extra) : nullptr;

    ggml_cuda_mul_mat_slice dev[GGML_CUDA_MAX_DEVICES];
    // Without a split the main device does all the work, although the ranges of the other devices
    // are set to all rows as well.
    auto used = [&](int id) { return split ? dev[id].row_low != dev[id].row_high : id == main_device; };

    int used_devices = 0;
    for (int id = 0; id < n_devices; ++id) {
        dev[id].row_low = 0;
        dev[id].row_high = ne01;
        if (split) {
            // The same ranges as the buffer's slices.
            e.split_rows(src0, id, &dev[id].row_low, &dev[id].row_high);
        }
    }
    for (int id = 0; id < n_devices; ++id) {
        if (!used(id)) {
            continue;
        }
        used_devices++;
        // A device-resident src1 or dst counts as present on the main device only; other devices
        // get copies.
        const bool src1_on_device = src1->backend == GGML_BACKEND_GPU && id == main_device;
        const bool dst_on_device = dst->backend == GGML_BACKEND_GPU && id == main_device;
        e.set_device(id);
        if (src0_on_device && src0_is_contiguous) {
            dev[id].src0_dd = static_cast<char *>(ggml_cuda_data_on(src0, id));
        } else {
            // The rows arrive packed; behind them, zeros as far as the tiled kernels' last step of
            // the last row reaches (up to 512 values), as in the buffers that hold weights.
            const size_t packed = ggml_row_size(src0->type, ne00) * ne01 * ne02 * ne03;
            // The larger of the dense size and the strided extent, plus one padding row, so the
            // zeroed tail is never empty.
            const size_t size = std::max(packed, ggml_nbytes(src0)) + ggml_row_size(src0->type, MATRIX_ROW_PADDING);
            dev[id].src0_dd = dev[id].src0_dd_alloc.alloc(size);
            // Queued on stream 0, as is the copy of src0 in the first block, so the two run in a
            // fixed order on the device. They cover separate bytes: the rows end at packed, where
            // the zeros begin.
            MM_CUDA_CHECK(cudaMemsetAsync(dev[id].src0_dd + packed, 0, size - packed, e.streams[id][0]));
        }
        // The block has room for the whole of src1 even when columns arrive a few at a time, so a
        // column has the same offset on every device.
        dev[id].src1_ddf = src1_on_device && src1_is_contiguous
                               ? static_cast<float *>(ggml_cuda_data_on(src1, id))
                               : dev[id].src1_ddf_alloc.alloc(ggml_nelements(src1));
        if (convert_src1_to_q8_1) {
            dev[id].src1_ddq = dev[id].src1_ddq_alloc.alloc(nrows1 * q8_1_row_bytes);
            // A src1 already here is converted whole, once.
            if (src1_on_device && src1_is_contiguous) {
                // This runs on stream 0 ahead of the ready event recorded there later, which is
                // what lets other devices copy the converted rows after waiting for that event.
                quantize_row_q8_1_cuda(dev[id].src1_ddf, dev[id].src1_ddq, ne10, nrows1, src1_padded_col_size,
                                       e.streams[id][0]);
                MM_CUDA_CHECK(cudaGetLastError());
            }
        }
        if (dst_on_device) {
            dev[id].dst_dd = static_cast<float *>(ggml_cuda_data_on(dst, id));
        } else {
            // A split device stores just its own rows of each column: 1000 rows and 256 columns
            // need 256000 floats. These columns are packed at the row count of the slice, not at
            // ne0.
            const size_t size_dst = split ? (dev[id].row_high - dev[id].row_low) * ne1 : ggml_nelements(dst);
            dev[id].dst_dd = dev[id].dst_dd_alloc.alloc(size_dst);
        }
    }

    // The other devices copy the main device's q8_1 form of a device-resident src1, which it makes
    // also when it computes no rows itself.
    if (convert_src1_to_q8_1 && !used(main_device) && src1->backend == GGML_BACKEND_GPU && src1_is_contiguous) {
        e.set_device(main_device);
        // The main device stays unused in the loops below; this block merely serves as the source
        // of the copies between devices.
        dev[main_device].src1_ddq = dev[main_device].src1_ddq_alloc.alloc(nrows1 * q8_1_row_bytes);
        quantize_row_q8_1_cuda(static_cast<const float *>(ggml_cuda_data_on(src1, main_device)),
                               dev[main_device].src1_ddq, ne10, nrows1, src1_padded_col_size,
                               e.streams[main_device][0]);
        MM_CUDA_CHECK(cudaGetLastError());
    }

    // Split over several devices: column blocks of 128 rotate over the devices' streams, behind
    // the main device's inputs.
    const bool rotate = split && used_devices > 1;
    // Other devices read the main device's inputs only after it has them, also when the main
    // device computes no rows itself.
    const bool order_inputs = split && (used_devices > 1 || !used(main_device));
    // With ne11 = 300, rotation gives 3 blocks of 128, 128 and 44 columns. Without it there is one
    // block of 300, which runs on stream 0.
    const int64_t src1_col_stride = rotate ? MUL_MAT_SRC1_COL_STRIDE : ne11;
    const int64_t n_blocks = (ne11 + src1_col_stride - 1) / src1_col_stride;
    const int64_t n_streams = std::min<int64_t>(std::max<int64_t>(n_blocks, 1), GGML_CUDA_MAX_STREAMS);
    cudaEvent_t inputs_ready = nullptr;
    if (rotate) {
        if (op == ggml_cuda_op_mul_mat_cublas) {
            for (int id = 0; id < n_devices; ++id) {
                if (!used(id)) {
                    continue;
                }
                e.set_device(id);
                // Sized for the widest block, with a separate part for each stream, since blocks
                // on different streams may run at the same time. Blocks that come back to the same
                // stream run one after another and can reuse its part.
                dev[id].scratch_per_stream = ggml_cuda_op_mul_mat_cublas_scratch(
                    src0, src1, dev[id].row_high - dev[id].row_low, std::min(src1_col_stride, ne11));
                dev[id].scratch_alloc.alloc(dev[id].scratch_per_stream * n_streams);
            }
        }
    }
    if (order_inputs) {
        // The product loop records no event for the main device's stream 0, so this one keeps
        // meaning that the inputs are ready while other streams wait on it.
        inputs_ready = src0_extra->events[main_device][0];
        if (inputs_ready == nullptr) {
            // The weights leave the main device without a slice, and so without events of its own.
            if (e.inputs_ready[main_device] == nullptr) {
                // The event is created on first need and kept in the engine record, so later
                // products reuse it.
                e.set_device(main_device);
                MM_CUDA_CHECK(cudaEventCreateWithFlags(&e.inputs_ready[main_device], cudaEventDisableTiming));
            }
            inputs_ready = e.inputs_ready[main_device];
        }
        e.set_device(main_device);
        // It must follow the conversions queued above on this stream; recorded earlier, it would
        // let another device copy src1 before its q8_1 form exists.
        MM_CUDA_CHECK(cudaEventRecord(inputs_ready, e.streams[main_device][0]));
    }

    for (int64_t src1_col_0 = 0; src1_col_0 < ne11; src1_col_0 += src1_col_stride) {
        // Blocks take the streams in turn and start over after the last: with 4 streams, block 5
        // would use stream 1.
        const int64_t is = split ? (src1_col_0 / src1_col_stride) % GGML_CUDA_MAX_STREAMS : 0;
        // The last block may be narrower: at column 256 of 300, 256 + 128 passes the end and 44
        // columns remain.
        const int64_t src1_ncols = src1_col_0 + src1_col_stride > ne11 ? ne11 - src1_col_0 : src1_col_stride;

        for (int id = 0; id < n_devices; ++id) {
            if (!used(id)) {
                continue;
            }
            const bool src1_on_device = src1->backend == GGML_BACKEND_GPU && id == main_device;
            const bool dst_on_device = dst->backend == GGML_BACKEND_GPU && id == main_device;
            const int64_t row_diff = dev[id].row_high - dev[id].row_low;

            e.set_device(id);
            cudaStream_t stream = e.streams[id][is];

            // Wait for the main device's inputs before reading them.
            if (order_inputs && (id != main_device || is != 0)) {
                // The main device's stream 0 needs no wait, because the inputs were prepared on
                // that same stream.
                MM_CUDA_CHECK(cudaStreamWaitEvent(stream, inputs_ready, 0));
            }

            // One counter runs over all src1 planes, with i02 as the inner index and i03 as the
            // outer.
            for (int64_t i0 = 0; i0 < ne13 * ne12; ++i0) {
                const int64_t i03 = i0 / ne12;
                const int64_t i02 = i0 % ne12;

                // The division maps a src1 plane to its src0 plane: with a divisor of 3, i0 = 0 to
                // 2 use plane 0 and 3 to 5 use plane 1. The step is a full plane of ne01 rows,
                // which suits split weights too because i0 is then 0. Dividing by the block size
                // comes last, since the size of a single value need not be a whole number of
                // bytes.
                char * src0_dd_i = dev[id].src0_dd + (i0 / i02_divisor) * (ne01 * ne00 * src0_ts) / src0_bs;
                float * src1_ddf_i = dev[id].src1_ddf + (i0 * ne11 + src1_col_0) * ne10;
                char * src1_ddq_i = convert_src1_to_q8_1
                                        ? dev[id].src1_ddq + (i0 * ne11 + src1_col_0) * q8_1_row_bytes
                                        : nullptr;
                // Columns lie ne0 apart when written in place, but just the slice's row count
                // apart in a block of its own.
                float * dst_dd_i = dev[id].dst_dd + (i0 * ne1 + src1_col_0) * (dst_on_device ? ne0 : row_diff);
                // The main device writes its rows of a device-resident dst in place.
                if (dst_on_device) {
                    dst_dd_i += dev[id].row_low;
                }

                // The main device has nothing to copy here, as its pointers already refer to the
                // tensor or to the form converted from it. Other devices fetch the columns of this
                // block in whichever form the operation reads.
                if (src1->backend == GGML_BACKEND_GPU && src1_is_contiguous) {
                    if (id != main_device && convert_src1_to_q8_1) {
                        const char * src1_ddq_i_source =
                            dev[main_device].src1_ddq + (i0 * ne11 + src1_col_0) * q8_1_row_bytes;
                        MM_CUDA_CHECK(cudaMemcpyPeerAsync(src1_ddq_i, id, src1_ddq_i_source, main_device,
                                                       src1_ncols * q8_1_row_bytes, stream));
                    } else if (id != main_device) {
                        const float * src1_ddf_i_source = static_cast<const float *>(ggml_cuda_data_on(src1, main_device)) +
                                                          (i0 * ne11 + src1_col_0) * ne10;
                        MM_CUDA_CHECK(cudaMemcpyPeerAsync(src1_ddf_i, id, src1_ddf_i_source, main_device,
                                                       src1_ncols * ne10 * sizeof(float), stream));
                    }
                } else if (src1->backend == GGML_BACKEND_CPU || (src1_on_device && !src1_is_contiguous)) {
                    // Each device stages these columns for itself and converts them on the same
                    // stream, so the conversion sees the finished copy. Only this block's columns
                    // are converted, unlike a contiguous device-resident src1.
                    MM_CUDA_CHECK(ggml_cuda_cpy_tensor_2d(src1_ddf_i, src1, i03, i02, src1_col_0, src1_col_0 + src1_ncols,
                                                       stream));
                    if (convert_src1_to_q8_1) {
                        quantize_row_q8_1_cuda(src1_ddf_i, src1_ddq_i, ne10, src1_ncols, src1_padded_col_size, stream);
                        MM_CUDA_CHECK(cudaGetLastError());
                    }
                } else {
                    // Reached when another device needs a device-resident src1 that is not
                    // contiguous, which driver_takes rules out for split weights.
                    MM_ASSERT(false);
                }

                if (src1_col_0 == 0 && !(src0_on_device && src0_is_contiguous) && i02 % i02_divisor == 0) {
                    // Each src0 plane is copied once, in the first column block and for the first
                    // src1 plane that uses it. With a divisor of 3 that is i02 = 0 and 3, for src0
                    // planes 0 and 1; the later planes reuse the copy.
                    MM_CUDA_CHECK(ggml_cuda_cpy_tensor_2d(src0_dd_i, src0, i03, i02 / i02_divisor, dev[id].row_low,
                                                       dev[id].row_high, stream));
                }

                ggml_cuda_slice_scratch scratch{dev[id].scratch_alloc.get() + is * dev[id].scratch_per_stream,
                                                dev[id].scratch_per_stream};
                // The slice operation finds its scratch through this global rather than an
                // argument, and null tells it that none was prepared.
                g_cuda_slice_scratch = dev[id].scratch_alloc.get() != nullptr ? &scratch : nullptr;
                op(src0, src1, dst, src0_dd_i, src1_ddf_i, src1_ddq_i, dst_dd_i, dev[id].row_low, dev[id].row_high,
                   src1_ncols, src1_padded_col_size, stream);
                // The pointer refers to a local of this iteration, so it must not outlive the
                // call.
                g_cuda_slice_scratch = nullptr;
                MM_CUDA_CHECK(cudaGetLastError());

                if (!dst_on_device) {
                    void * dst_off_device;
                    cudaMemcpyKind kind;
                    if (dst->backend == GGML_BACKEND_CPU) {
                        dst_off_device = dst->data;
                        kind = cudaMemcpyDeviceToHost;
                    } else if (dst->backend == GGML_BACKEND_GPU) {
                        dst_off_device = ggml_cuda_data_on(dst, main_device);
                        kind = cudaMemcpyDeviceToDevice;
                    } else {
                        MM_ASSERT(false);
                    }
                    // The copies below place columns ne0 floats apart, so a dst with gaps between
                    // its rows would be filled wrongly. Gaps between planes are allowed, as nb2
                    // and nb3 are used as given.
                    MM_ASSERT(dst->nb[1] == ne0 * sizeof(float));
                    float * dhf_dst_i = reinterpret_cast<float *>(static_cast<char *>(dst_off_device) + i02 * nb2 + i03 * nb3);
                    if (split) {
                        // A slice lands inside full-length columns: with ne0 = 4096, column 128
                        // and row_low = 1024 the offset is 128 * 4096 + 1024 = 525312 floats.
                        dhf_dst_i += src1_col_0 * ne0 + dev[id].row_low;
                        if (kind == cudaMemcpyDeviceToDevice) {
                            // A linear copy would not do: the source columns are row_diff floats
                            // apart and the target columns ne0 apart. The extent is one layer of
                            // src1_ncols lines, each row_diff floats long.
                            cudaMemcpy3DPeerParms p = {};
                            p.dstDevice = main_device;
                            p.dstPtr = make_cudaPitchedPtr(dhf_dst_i, ne0 * sizeof(float), row_diff, src1_ncols);
                            p.srcDevice = id;
                            p.srcPtr = make_cudaPitchedPtr(dst_dd_i, row_diff * sizeof(float), row_diff, src1_ncols);
                            p.extent = make_cudaExtent(row_diff * sizeof(float), src1_ncols, 1);
                            MM_CUDA_CHECK(cudaMemcpy3DPeerAsync(&p, stream));
                        } else {
                            MM_CUDA_CHECK(cudaMemcpy2DAsync(dhf_dst_i, ne0 * sizeof(float), dst_dd_i,
                                                         row_diff * sizeof(float), row_diff * sizeof(float),
                                                         src1_ncols, kind, stream));
                        }
                    } else {
                        // Without a split the block holds full columns, so source and target have
                        // the same spacing and one linear copy is enough.
                        dhf_dst_i += src1_col_0 * ne0;
                        MM_CUDA_CHECK(cudaMemcpyAsync(dhf_dst_i, dst_dd_i, src1_ncols * ne0 * sizeof(float), kind, stream));
                    }
                }

                // Tell the main device this block of this device is done.
                if (split && (id != main_device || is != 0)) {
                    // Recorded behind the copy of the result, so the event covers that too. A
                    // later block on the same stream records it again; waiting for the latest
                    // record is enough, because a stream runs its work in order.
                    MM_CUDA_CHECK(cudaEventRecord(src0_extra->events[id][is], stream));
                }
            }
        }
    }

    // The main device's stream 0 waits for every other stream's blocks.
    if (split && n_devices > 1) {
        // The number of streams that rotation can have used: 300 columns give 3. If the blocks did
        // not rotate, this may count streams without work of this product, and waiting on an event
        // that was never recorded returns at once in CUDA.
        int64_t is_max = (ne11 + MUL_MAT_SRC1_COL_STRIDE - 1) / MUL_MAT_SRC1_COL_STRIDE;
        is_max = is_max <= GGML_CUDA_MAX_STREAMS ? is_max : GGML_CUDA_MAX_STREAMS;
        e.set_device(main_device);
        for (int id = 0; id < n_devices; ++id) {
            if (dev[id].row_low == dev[id].row_high) {
                continue;
            }
            for (int64_t is = 0; is < is_max; ++is) {
                // After these waits, work queued later on the main device's stream 0 sees the
                // complete dst, with no need to know that the product was split. The host is not
                // blocked.
                MM_CUDA_CHECK(cudaStreamWaitEvent(e.streams[main_device][0], src0_extra->events[id][is], 0));
            }
        }
    }

    if (dst->backend == GGML_BACKEND_CPU) {
        e.set_device(main_device);
        // Waiting for the main device covers the others of a split product too, because its stream
        // 0 already waits for their events.
        MM_CUDA_CHECK(cudaDeviceSynchronize());
    }
}

// The first three paths have routines of their own and bypass the slice driver. The flag of the
// others must match the operation: the two quantized products read src1 as q8_1 blocks, while
// cublas and dmmv read it as floats.
void lectern::cuda::run_mul_mat_path(mul_mat_path path, const ggml_tensor * src0, const ggml_tensor * src1,
                                     ggml_tensor * dst) {
    switch (path) {
        case mul_mat_path::p021: ggml_cuda_mul_mat_vec_p021(src0, src1, dst); break;
        case mul_mat_path::nc: ggml_cuda_mul_mat_vec_nc(src0, src1, dst); break;
        case mul_mat_path::batched_cublas: ggml_cuda_mul_mat_mat_batched_cublas(src0, src1, dst); break;
        case mul_mat_path::cublas: ggml_cuda_op_mul_mat(src0, src1, dst, ggml_cuda_op_mul_mat_cublas, false); break;
        case mul_mat_path::dmmv: ggml_cuda_op_mul_mat(src0, src1, dst, ggml_cuda_op_dmmv, false); break;
        case mul_mat_path::mmvq: ggml_cuda_op_mul_mat(src0, src1, dst, ggml_cuda_op_mul_mat_vec_q, true); break;
        case mul_mat_path::mmq: ggml_cuda_op_mul_mat(src0, src1, dst, ggml_cuda_op_mul_mat_q, true); break;
        default: MM_ASSERT(false);
    }
}

void ggml_cuda_mul_mat_dispatch(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    lectern::cuda::run_mul_mat_path(
        lectern::cuda::choose_mul_mat_path(lectern::cuda::describe_mul_mat(src0, src1, dst)), src0, src1, dst);
}

// Multiplies each row of src1 by the expert that its id names. The product is passed in as a
// callback, which gets an expert number and two temporary tensors in device memory. It must order
// its work behind what is already on the main device's stream 0, since the gathering and
// scattering copies are queued there.
void lectern::cuda::mul_mat_id(const ggml_tensor * ids, const ggml_tensor * src1, ggml_tensor * dst,
                               const mul_mat_expert_product & product) {
    const mul_mat_engine & e = engine();
    const int main_device = *e.main_device;
    const int64_t nb11 = src1->nb[1];
    const int64_t nb1 = dst->nb[1];
    const int32_t id = ((const int32_t *) dst->op_params)[0];
    const int32_t n_as = ((const int32_t *) dst->op_params)[1];
    MM_ASSERT(src1->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32);

    // The ids decide which products are launched, so the host needs their values before it can
    // queue anything.
    std::vector<char> ids_host(ggml_nbytes(ids));
    cudaStream_t stream = e.streams[main_device][0];
    if (ids->backend == GGML_BACKEND_GPU) {
        const char * ids_dev = static_cast<const char *>(ggml_cuda_data_on(ids, main_device));
        e.set_device(main_device);
        MM_CUDA_CHECK(cudaMemcpyAsync(ids_host.data(), ids_dev, ggml_nbytes(ids), cudaMemcpyDeviceToHost, stream));
        // Without this wait the host could read ids that have not arrived yet.
        MM_CUDA_CHECK(cudaStreamSynchronize(stream));
    } else {
        memcpy(ids_host.data(), ids->data, ggml_nbytes(ids));
    }

    // One row or a gathered block of rows at a time, as ordinary products on the main device.
    ggml_tensor_extra_gpu src1_row_extra{};
    ggml_tensor_extra_gpu dst_row_extra{};
    // Copies of the tensor records, not of the data: shape, strides and addresses are changed
    // below without touching the caller's tensors. The extras live on this stack frame, so the
    // product must not keep the pointers.
    ggml_tensor src1_row = *src1;
    ggml_tensor dst_row = *dst;
    src1_row.backend = GGML_BACKEND_GPU;
    dst_row.backend = GGML_BACKEND_GPU;
    src1_row.extra = &src1_row_extra;
    dst_row.extra = &dst_row_extra;
    // The node's first parameter word is the id column, not a precision request.
    dst_row.op_params[0] = GGML_PREC_DEFAULT;

    char * src1_original = src1->backend == GGML_BACKEND_CPU
                               ? static_cast<char *>(src1->data)
                               : static_cast<char *>(ggml_cuda_data_on(src1, main_device));
    char * dst_original = dst->backend == GGML_BACKEND_CPU ? static_cast<char *>(dst->data)
                                                           : static_cast<char *>(ggml_cuda_data_on(dst, main_device));
    auto row_id_of = [&](int64_t i01) {
        // Takes entry id of ids row i01, by its strides: with nb0 = 4, nb1 = 16, id = 1 and i01 =
        // 2 it reads at byte 36. The range check matters because the result selects a source
        // tensor.
        const int32_t row_id = *reinterpret_cast<const int32_t *>(ids_host.data() + i01 * ids->nb[1] + id * ids->nb[0]);
        MM_ASSERT(row_id >= 0 && row_id < n_as);
        return row_id;
    };

    if (src1->ne[1] == 1) {
        MM_ASSERT(src1->backend == GGML_BACKEND_GPU);
        MM_ASSERT(dst->backend == GGML_BACKEND_GPU);
        // Rows are multiplied where they lie, without gathering, by moving the device address and
        // the plain data pointer together so that both name the same row.
        for (int64_t i01 = 0; i01 < ids->ne[1]; i01++) {
            const int32_t row_id = row_id_of(i01);
            src1_row_extra.data_device[main_device] = src1_original + i01 * src1->nb[1];
            src1_row.data = static_cast<char *>(src1->data) + i01 * src1->nb[1];
            dst_row_extra.data_device[main_device] = dst_original + i01 * dst->nb[1];
            dst_row.data = static_cast<char *>(dst->data) + i01 * dst->nb[1];
            product(row_id, &src1_row, &dst_row);
        }
    } else {
        e.set_device(main_device);
        lectern::cuda::engine_block<char> src1_contiguous;
        lectern::cuda::engine_block<char> dst_contiguous;
        // Both blocks have room for all rows, because a single expert may be selected by every one
        // of them. They are reused from expert to expert.
        src1_contiguous.alloc(sizeof(float) * ggml_nelements(src1));
        dst_contiguous.alloc(sizeof(float) * ggml_nelements(dst));
        src1_row_extra.data_device[main_device] = src1_contiguous.get();
        dst_row_extra.data_device[main_device] = dst_contiguous.get();

        const cudaMemcpyKind src1_kind =
            src1->backend == GGML_BACKEND_CPU ? cudaMemcpyHostToDevice : cudaMemcpyDeviceToDevice;
        const cudaMemcpyKind dst_kind = dst->backend == GGML_BACKEND_CPU ? cudaMemcpyDeviceToHost : cudaMemcpyDeviceToDevice;

        // Each pass collects the rows of one expert. With ids 1, 0, 1, expert 0 gets row 1 alone,
        // and expert 1 gets rows 0 and 2 in slots 0 and 1, whose results then return to rows 0 and
        // 2.
        for (int32_t row_id = 0; row_id < n_as; ++row_id) {
            int64_t num_src1_rows = 0;
            for (int64_t i01 = 0; i01 < ids->ne[1]; i01++) {
                if (row_id_of(i01) != row_id) {
                    continue;
                }
                MM_CUDA_CHECK(cudaMemcpyAsync(src1_contiguous.get() + num_src1_rows * nb11, src1_original + i01 * nb11,
                                           nb11, src1_kind, stream));
                num_src1_rows++;
            }
            if (num_src1_rows == 0) {
                continue;  // no row selects this expert: no product
            }
            // The records must describe the gathered block: the row count differs between experts,
            // and the plane strides follow it so that the tensors still count as contiguous.
            src1_row.ne[1] = num_src1_rows;
            dst_row.ne[1] = num_src1_rows;
            src1_row.nb[1] = nb11;
            src1_row.nb[2] = num_src1_rows * nb11;
            src1_row.nb[3] = num_src1_rows * nb11;
            dst_row.nb[1] = nb1;
            dst_row.nb[2] = num_src1_rows * nb1;
            dst_row.nb[3] = num_src1_rows * nb1;

            product(row_id, &src1_row, &dst_row);

            // The second scan visits the ids in the same order as the first, so restarting the
            // count gives each row the slot it was gathered into.
            num_src1_rows = 0;
            for (int64_t i01 = 0; i01 < ids->ne[1]; i01++) {
                if (row_id_of(i01) != row_id) {
                    continue;
                }
                // Queued behind the product, and ahead of the next expert's gathering, which
                // overwrites the block.
                MM_CUDA_CHECK(cudaMemcpyAsync(dst_original + i01 * nb1, dst_contiguous.get() + num_src1_rows * nb1, nb1,
                                           dst_kind, stream));
                num_src1_rows++;
            }
        }
    }

    if (dst->backend == GGML_BACKEND_CPU) {
        // The copies to host memory are asynchronous, so dst is complete only after this wait.
        MM_CUDA_CHECK(cudaStreamSynchronize(stream));
    }
}

// The experts are read from the original node, starting at source 2. Each one goes through the
// path selection separately with its own row count, so experts of one node may take different
// paths.
void ggml_cuda_mul_mat_id(const ggml_tensor * ids, const ggml_tensor * src1, ggml_tensor * dst) {
    lectern::cuda::mul_mat_id(ids, src1, dst, [dst](int expert, const ggml_tensor * src1_row, ggml_tensor * dst_row) {
        ggml_cuda_mul_mat_dispatch(dst->src[expert + 2], src1_row, dst_row);
    });
}

void ggml_cuda_mul_mat(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    ggml_cuda_mul_mat_dispatch(src0, src1, dst);
}
