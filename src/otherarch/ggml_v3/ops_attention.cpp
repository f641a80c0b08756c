// Fused attention and feed-forward nodes, windows and relative positions of the v3 library
// (bodies in core/tensor/ops_attention.h).
#include "core/tensor/ops_attention.h"
#include "otherarch/ggml_v3/policy.h"

namespace ops = lectern::core::tensor::ops;
using P = lectern::v3::policy;

ggml_v3_tensor * ggml_v3_flash_attn(ggml_v3_context * ctx, ggml_v3_tensor * q, ggml_v3_tensor * k, ggml_v3_tensor * v, bool masked) {
    return ops::flash_attn<P>(ctx, q, k, v, masked);
}
ggml_v3_tensor * ggml_v3_flash_ff(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b0, ggml_v3_tensor * b1, ggml_v3_tensor * c0,
                            ggml_v3_tensor * c1) {
    return ops::flash_ff<P>(ctx, a, b0, b1, c0, c1);
}
// Goes with ggml_v3_flash_attn: q, k, v and masked should be the ones given to the forward node,
// with d as the extra input.
ggml_v3_tensor * ggml_v3_flash_attn_back(ggml_v3_context * ctx, ggml_v3_tensor * q, ggml_v3_tensor * k, ggml_v3_tensor * v,
                                   ggml_v3_tensor * d, bool masked) {
    return ops::flash_attn_back<P>(ctx, q, k, v, d, masked);
}
ggml_v3_tensor * ggml_v3_win_part(ggml_v3_context * ctx, ggml_v3_tensor * a, int w) { return ops::win_part<P>(ctx, a, w); }
// w0 and h0 restore the size that partitioning padded away. A width of 64 with windows of 14 is
// padded to 70, giving 5 windows, and 64 cannot be recovered from those.
ggml_v3_tensor * ggml_v3_win_unpart(ggml_v3_context * ctx, ggml_v3_tensor * a, int w0, int h0, int w) {
    return ops::win_unpart<P>(ctx, a, w0, h0, w);
}
ggml_v3_tensor * ggml_v3_get_rel_pos(ggml_v3_context * ctx, ggml_v3_tensor * a, int qh, int kh) { return ops::get_rel_pos<P>(ctx, a, qh, kh); }
// The closing false asks for a result separate from a, so a keeps its values.
ggml_v3_tensor * ggml_v3_add_rel_pos(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * pw, ggml_v3_tensor * ph) {
    return ops::add_rel_pos<P>(ctx, a, pw, ph, false);
}
// Same node with the flag set: the result reuses a's storage, so later readers of a see the sum.
ggml_v3_tensor * ggml_v3_add_rel_pos_inplace(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * pw, ggml_v3_tensor * ph) {
    return ops::add_rel_pos<P>(ctx, a, pw, ph, true);
}
