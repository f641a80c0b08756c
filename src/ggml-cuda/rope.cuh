// Position encodings on the device: rotary position embedding (normal and neox layouts, f32 and
// f16, with YaRN) and the ALiBi linear attention bias.
#pragma once

#include "ggml-cuda/flatten.h"
#include "ggml.h"

// Rotates every row of src0 by the angles of its position (src1, I32, one per index of
// dimension 2), with the parameters in dst's words; dst may share src0's data.
void ggml_cuda_op_rope(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                       const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
// Adds column x slope of its head to every score; n_head and max_bias are words 1 and 2.
void ggml_cuda_op_alibi(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                        const float * src1_dd, float * dst_dd, cudaStream_t main_stream);

// One rotation launch for callers with pointers and a geometry of their own: one thread per
// column pair, row = x index, pair = y index. Row r takes position pos[(r / p_delta_rows) mod
// n_pos] (0 without pos); xpos_base not 0 damps f32 rows of the normal layout by xPos
// (ignored for f16 rows and the neox layout).
struct ggml_cuda_rope_args {
    bool neox = false;
    bool f16 = false;
    const void * x = nullptr;
    void * dst = nullptr;
    int ncols = 0, n_dims = 0;
    const int32_t * pos = nullptr;
    int n_pos = 1, p_delta_rows = 1;
    float freq_scale = 1.0f, ext_factor = 0.0f, attn_factor = 1.0f;
    float corr_dims[2] = {0.0f, 0.0f};
    float theta_scale = 1.0f;
    float xpos_base = 0.0f;
    bool xpos_down = false;
};
void ggml_cuda_rope_raw(const ggml_cuda_rope_args & args, const ggml_cuda_launch_dims & dims, cudaStream_t stream);
// Column = x index, rows over the grid's y extent (striding past it); head = row / k_rows.
void ggml_cuda_alibi_f32_raw(const float * x, float * dst, int ncols, int k_rows, int n_heads_log2_floor, float m0,
                             float m1, int nrows, const ggml_cuda_launch_dims & dims, cudaStream_t stream);

// The dispatch's entries, and what supports_op answers for ROPE and ALIBI.
void ggml_cuda_rope(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
void ggml_cuda_alibi(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
bool ggml_cuda_rope_supported(const ggml_tensor * node);
bool ggml_cuda_alibi_supported(const ggml_tensor * node);
