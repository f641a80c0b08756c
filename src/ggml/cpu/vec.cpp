// The current library's names of the shared row primitives.
#include "ggml/cpu/vec.h"

// Each wrapper here passes its arguments on unchanged and in the same order, so a change to
// rounding in the lectern::vec kernels also reaches callers of these names.
void ggml_vec_dot_f32(int n, float * s, const void * x, const void * y) { lectern::vec::dot_f32(n, s, x, y); }
void ggml_vec_dot_f16(int n, float * s, const void * x, const void * y) { lectern::vec::dot_f16(n, s, x, y); }
void ggml_vec_mad_f32(int n, float * y, const float * x, float v) { lectern::vec::mad_f32(n, y, x, v); }
void ggml_vec_mad_f32_unroll(int n, int xs, int vs, float * y, const float * xv, const float * vv) {
    // Strides stay in bytes, not floats: with xs = 4096, row 3 starts 12288 bytes, or 3072 floats,
    // past xv.
    lectern::vec::mad_f32_unroll(n, xs, vs, y, xv, vv);
}
void ggml_vec_dot_f32_x2(int n, float * s0, float * s1, const void * x0, const void * x1, const void * y) {
    lectern::vec::dot_f32_x2(n, s0, s1, x0, x1, y);
}
void ggml_vec_dot_f16_x2(int n, float * s0, float * s1, const void * x0, const void * x1, const void * y) {
    lectern::vec::dot_f16_x2(n, s0, s1, x0, x1, y);
}
void ggml_cpu_scale_row(int n, float * y, float v) { lectern::vec::scale_f32(n, y, v); }
