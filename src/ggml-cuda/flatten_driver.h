// The single-device driver of element-wise and row-wise operations, written once for every
// generation with CUDA code: operands placed on the main device, one launcher run on its stream
// 0, a host-resident result brought back. The device state (main device, streams, pools, how a
// failure ends the process) is the engine record's in force (mul_mat_engine.h), so a generation
// runs it under its own record; what differs in its records and its words is its face R:
//   tensor, launcher                      its tensor record and launcher signature
//   texts                                 a flatten_texts: the function name and the texts its
//                                         checks and failed calls print
//   on_device(t), on_gpu(t), is_split(t), on_cpu(t)   residency (on_device: GPU or split)
//   is_contiguous(t), nelements(t), nbytes(t)
//   device_data(t, id)                    t's data on device id
//   stage(dst, t, stream)                 t, from host memory, packed into dst on the stream
//   packs_host_copies, pack(t)            whether the launcher sees a staged operand (and a
//                                         staged result) with the strides of its packed copy
#pragma once

#include <cstdint>

#include "ggml-cuda/cuda_api.h"
#include "ggml-cuda/mul_mat_engine.h"

namespace lectern::cuda {

struct flatten_texts {
    const char * function;
    const char * src1_not_split;
    const char * dst_not_split;
    // Null: a strided host operand is staged whole (the face's stage() handles any strides).
    const char * src0_staged;
    const char * src1_staged;
    const char * dst_packed;
    const char * stage_src0;
    const char * stage_src1;
    const char * copy_back;
};

template <typename R>
void op_flatten(const typename R::tensor * src0, const typename R::tensor * src1, typename R::tensor * dst,
                typename R::launcher op) {
    using tensor = typename R::tensor;
    const flatten_texts & tx = R::texts;
    const mul_mat_engine & e = engine();
    auto check = [&](cudaError_t err, const char * text, int line) {
        if (err != cudaSuccess) e.report(text, tx.function, line, cudaGetErrorString(err));
    };
    auto require = [&](bool cond, const char * text, int line) {
        if (!cond) engine_assert_fail(line, text);
    };

    const bool use_src1 = src1 != nullptr;
    require(!use_src1 || !R::is_split(src1), tx.src1_not_split, __LINE__);
    require(!R::is_split(dst), tx.dst_not_split, __LINE__);

    const bool src0_on_device = R::on_device(src0);
    const bool src1_on_device = use_src1 && R::on_gpu(src1);
    const bool dst_on_device = R::on_gpu(dst);
    if (tx.src0_staged != nullptr) {
        // A host operand is staged as rows of its first plane: only a contiguous one arrives whole.
        require(src0_on_device || R::is_contiguous(src0), tx.src0_staged, __LINE__);
        require(!use_src1 || src1_on_device || R::is_contiguous(src1), tx.src1_staged, __LINE__);
    }
    // A host result is staged in a block of its element count and copied back whole: with gaps
    // between its rows the kernel would write past the block and the copy would overwrite the gaps.
    require(dst_on_device || R::is_contiguous(dst), tx.dst_packed, __LINE__);

    const int main_device = *e.main_device;
    e.set_device(main_device);
    cudaStream_t main_stream = e.streams[main_device][0];

    // Declared in this order, the blocks go back dst's first, then src1's, then src0's.
    engine_block<float> src0_f;
    engine_block<float> src1_f;
    engine_block<float> dst_f;

    float * src0_ddf = nullptr;
    float * src1_ddf = nullptr;
    float * dst_ddf = nullptr;
    if (src0_on_device) {
        src0_ddf = static_cast<float *>(R::device_data(src0, main_device));
    } else {
        src0_ddf = src0_f.alloc(R::nelements(src0));
        check(R::stage(src0_ddf, src0, main_stream), tx.stage_src0, __LINE__);
    }
    if (use_src1) {
        if (src1_on_device) {
            src1_ddf = static_cast<float *>(R::device_data(src1, main_device));
        } else {
            src1_ddf = src1_f.alloc(R::nelements(src1));
            check(R::stage(src1_ddf, src1, main_stream), tx.stage_src1, __LINE__);
        }
    }
    dst_ddf = dst_on_device ? static_cast<float *>(R::device_data(dst, main_device)) : dst_f.alloc(R::nelements(dst));

    if constexpr (R::packs_host_copies) {
        // A host operand arrives packed: the launcher sees it with the strides of its packed
        // copy, and a host result is staged packed too.
        tensor s0 = *src0;
        tensor s1 = use_src1 ? *src1 : tensor{};
        tensor sd = *dst;
        if (!src0_on_device) R::pack(s0);
        if (use_src1 && !src1_on_device) R::pack(s1);
        if (!dst_on_device) R::pack(sd);
        op(&s0, use_src1 ? &s1 : nullptr, &sd, src0_ddf, src1_ddf, dst_ddf, main_stream);
    } else {
        op(src0, src1, dst, src0_ddf, src1_ddf, dst_ddf, main_stream);
    }
    check(cudaGetLastError(), "cudaGetLastError()", __LINE__);

    if (!dst_on_device) {
        check(cudaMemcpyAsync(dst->data, dst_ddf, R::nbytes(dst), cudaMemcpyDeviceToHost, main_stream), tx.copy_back,
              __LINE__);
    }
    if (R::on_cpu(dst)) {
        check(cudaDeviceSynchronize(), "cudaDeviceSynchronize()", __LINE__);
    }
}

}  // namespace lectern::cuda
