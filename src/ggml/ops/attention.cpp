// Fused attention and feed-forward nodes, windows and relative positions of the current library
// (bodies in core/tensor/ops_attention.h).
#include "core/tensor/ops_attention.h"
#include "ggml/policy.h"

namespace ops = lectern::core::tensor::ops;
using P = lectern::ggml::policy;

// Only forwards: P picks this library's policy, and whatever checks and node layout apply come
// from the shared template, so a change in behaviour belongs there and not in this wrapper.
ggml_tensor * ggml_flash_attn(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, bool masked) {
    return ops::flash_attn<P>(ctx, q, k, v, masked);
}
ggml_tensor * ggml_flash_ff(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b0, ggml_tensor * b1, ggml_tensor * c0,
                            ggml_tensor * c1) {
    return ops::flash_ff<P>(ctx, a, b0, b1, c0, c1);
}
ggml_tensor * ggml_flash_attn_back(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                                   ggml_tensor * d, bool masked) {
    return ops::flash_attn_back<P>(ctx, q, k, v, d, masked);
}
ggml_tensor * ggml_win_part(ggml_context * ctx, ggml_tensor * a, int w) { return ops::win_part<P>(ctx, a, w); }
// Needs the target size w0 by h0 as well as the window size, since the windows alone cannot give
// it back: any width from 57 to 70 takes five windows of 14.
ggml_tensor * ggml_win_unpart(ggml_context * ctx, ggml_tensor * a, int w0, int h0, int w) {
    return ops::win_unpart<P>(ctx, a, w0, h0, w);
}
ggml_tensor * ggml_get_rel_pos(ggml_context * ctx, ggml_tensor * a, int qh, int kh) { return ops::get_rel_pos<P>(ctx, a, qh, kh); }
// This and the in-place form run the same body; only the last argument decides whether the result
// gets its own data or reuses that of a.
ggml_tensor * ggml_add_rel_pos(ggml_context * ctx, ggml_tensor * a, ggml_tensor * pw, ggml_tensor * ph) {
    return ops::add_rel_pos<P>(ctx, a, pw, ph, false);
}
ggml_tensor * ggml_add_rel_pos_inplace(ggml_context * ctx, ggml_tensor * a, ggml_tensor * pw, ggml_tensor * ph) {
    return ops::add_rel_pos<P>(ctx, a, pw, ph, true);
}
