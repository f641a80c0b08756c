/* lectern tensor library, first generation: element types, contexts and tensors, element access,
 * half precision, clocks, build features, the operation constructors and the forward step of one
 * graph node. CPU only; extents are 32-bit. */
#ifndef GGML_V1_H
#define GGML_V1_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(LECTERN_BUILD)
/* Exports the symbols even when the library is compiled with hidden visibility by default.
   Programs that only include the header leave LECTERN_BUILD undefined and get an empty macro. */
#define GGML_V1_API __attribute__((visibility("default")))
#else
#define GGML_V1_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes ne and nb inside the tensor, so a change alters the struct layout and callers have to be
   rebuilt together with the library. */
#define GGML_V1_MAX_DIMS     4
/* Slots for operands beyond src0 and src1. ggml_v1_flash_ff takes five operands, so three of them
   need a place here. */
#define GGML_V1_MAX_OPT      4
#define GGML_V1_MAX_CONTEXTS 64
/* The 160-byte tensor struct is a multiple of this (10 * 16), so the address just after an aligned
   tensor is aligned again. */
#define GGML_V1_MEM_ALIGN    16
/* Sizes the three pointer arrays of a graph: 3 * 4096 * 8 = 98304 bytes with 8-byte pointers,
   copied whenever a graph is passed or returned by value. */
#define GGML_V1_MAX_NODES    4096
#define GGML_V1_MAX_PARAMS   16

/* Holds the bit pattern of a half. C arithmetic on it would work on the integer bits, so convert
   with ggml_v1_fp16_to_fp32 before calculating. */
typedef uint16_t ggml_v1_fp16_t;

/* These numbers do not match the second generation's: 2 is I8 here but GGML_V2_TYPE_Q4_0 there,
   and F32 is 6 here but 0 there. Translate by name, not by casting. */
enum ggml_v1_type {
    GGML_V1_TYPE_Q4_0  = 0,
    GGML_V1_TYPE_Q4_1  = 1,
    GGML_V1_TYPE_I8    = 2,
    GGML_V1_TYPE_I16   = 3,
    GGML_V1_TYPE_I32   = 4,
    GGML_V1_TYPE_F16   = 5,
    GGML_V1_TYPE_F32   = 6,
    /* One past the last type, as a bound for tables indexed by type. The values are written out by
       hand, so adding a type means raising this too. */
    GGML_V1_TYPE_COUNT = 7,
};

/* Operations: the id a node keeps in `op`. */
enum ggml_v1_op {
    /* Zero, so a tensor with a cleared op field reads as made by no operation: its data has to
       come from the caller. */
    GGML_V1_OP_NONE = 0,
    GGML_V1_OP_DUP,
    GGML_V1_OP_ADD,
    GGML_V1_OP_SUB,
    GGML_V1_OP_MUL,
    GGML_V1_OP_DIV,
    GGML_V1_OP_SQR,
    GGML_V1_OP_SQRT,
    GGML_V1_OP_SUM,
    GGML_V1_OP_MEAN,
    GGML_V1_OP_REPEAT,
    GGML_V1_OP_ABS,
    GGML_V1_OP_SGN,
    GGML_V1_OP_NEG,
    GGML_V1_OP_STEP,
    GGML_V1_OP_RELU,
    GGML_V1_OP_GELU,
    GGML_V1_OP_NORM,
    GGML_V1_OP_MUL_MAT,
    GGML_V1_OP_SCALE,
    GGML_V1_OP_CPY,
    GGML_V1_OP_RESHAPE,
    GGML_V1_OP_VIEW,
    GGML_V1_OP_PERMUTE,
    GGML_V1_OP_TRANSPOSE,
    GGML_V1_OP_GET_ROWS,
    GGML_V1_OP_DIAG_MASK_INF,
    GGML_V1_OP_SOFT_MAX,
    GGML_V1_OP_ROPE,
    GGML_V1_OP_CONV_1D_1S,
    GGML_V1_OP_CONV_1D_2S,
    GGML_V1_OP_FLASH_ATTN,
    GGML_V1_OP_FLASH_FF,
    /* Numbering by position from 0 makes this 33. An operation inserted in the middle shifts the
       ids after it, so tables indexed by op must keep the same order. */
    GGML_V1_OP_COUNT,
};

/* A tensor: element counts ne and byte strides nb per dimension, the operation that makes it with
 * its operands (src0, src1, opt) and, for an optimisable tensor, its gradient. 160 bytes. */
struct ggml_v1_tensor {
    enum ggml_v1_type type;

    int     n_dims;
    /* ne[0] is the row length. Three rows of four values are ne = {4, 3, 1, 1}; the trailing ones
       keep products over all four dimensions right. */
    int32_t ne[GGML_V1_MAX_DIMS];
    /* For contiguous F32 data with ne = {4, 3, 1, 1} this is {4, 16, 48, 48}, and element (i0, i1)
       lies at data + i0 * nb[0] + i1 * nb[1]. Views and transposes alter strides without moving
       data, so addresses must come from nb and not from ne alone. */
    size_t  nb[GGML_V1_MAX_DIMS];

    /* The forward step is handed only the tensor and its call parameters, so this id with the
       operand pointers has to describe the whole computation. */
    enum ggml_v1_op op;

    bool is_param;

    struct ggml_v1_tensor * grad;
    /* Operands are held by plain pointer, so the contexts they were made in must stay alive as
       long as a graph can reach them through this tensor. */
    struct ggml_v1_tensor * src0;
    struct ggml_v1_tensor * src1;
    struct ggml_v1_tensor * opt[GGML_V1_MAX_OPT];

    int n_tasks;

    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;

    /* Reshapes and views point into their source's data, so a write through one of them is seen
       through the other. */
    void * data;

    /* With 8-byte pointers the fields before this end at byte 152; these 8 bytes bring the struct
       to 160, a multiple of GGML_V1_MEM_ALIGN. */
    char padding[8];
};

/* Declared without a layout: callers can hold pointers to contexts and objects but cannot read
   their fields or create them by value. */
struct ggml_v1_context;
struct ggml_v1_object;

/* The struct itself is passed by value and may be a temporary, but memory given in mem_buffer has
   to outlive the context that uses it. */
struct ggml_v1_init_params {
    size_t mem_size;   /* bytes of the pool */
    void * mem_buffer; /* caller memory for the pool, or NULL */
};

struct ggml_v1_scratch {
    size_t offs;
    size_t size;
    void * data; /* NULL: no scratch buffer */
};

/* The phases in which a graph node is computed. */
enum ggml_v1_task_type {
    GGML_V1_TASK_INIT = 0,
    GGML_V1_TASK_COMPUTE,
    GGML_V1_TASK_FINALIZE,
};

/* What each kernel call is told: its phase, its task among nth, and the shared work buffer. */
struct ggml_v1_compute_params {
    enum ggml_v1_task_type type;
    /* ith runs from 0 to nth - 1. A kernel uses the pair to pick its own part of the result, so
       that tasks running at the same time do not write the same elements. */
    int ith, nth;
    size_t wsize;
    /* The tasks of a node share this buffer of wsize bytes, so anything they write to it in
       parallel needs a separate region per ith. */
    void * wdata;
};

/* A graph: the nodes to compute in evaluation order with their gradients, and the leaves. Passed
 * by value: zero it, set n_threads (0 or less means 8), expand it with the outputs, compute. */
struct ggml_v1_cgraph {
    /* Expanding a graph appends after the entries counted here and in n_leafs, which is why the
       struct has to be zeroed first: garbage counts would index outside the arrays. */
    int n_nodes;
    int n_leafs;
    int n_threads;

    size_t work_size;
    /* Made in the context given to ggml_v1_graph_compute and kept for later runs, so the graph
       must not be computed again after that context is freed. */
    struct ggml_v1_tensor * work;

    struct ggml_v1_tensor * nodes[GGML_V1_MAX_NODES];
    /* Runs parallel to nodes: grads[i] belongs to nodes[i], so the two arrays have to be filled
       and reordered together. */
    struct ggml_v1_tensor * grads[GGML_V1_MAX_NODES];
    struct ggml_v1_tensor * leafs[GGML_V1_MAX_NODES];

    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;
};

/* ---- sizes and types ---- */

GGML_V1_API int    ggml_v1_nelements(const struct ggml_v1_tensor * tensor);
/* Counts rows over the outer three dimensions: ne = {4, 3, 2, 1} has 24 elements and 3 * 2 * 1 = 6
   rows. */
GGML_V1_API int    ggml_v1_nrows(const struct ggml_v1_tensor * tensor);
GGML_V1_API size_t ggml_v1_nbytes(const struct ggml_v1_tensor * tensor);
/* Values per block: 1 for plain types such as F32, more for the block-quantized ones, whose row
   length must be a multiple of it. */
GGML_V1_API int    ggml_v1_blck_size(enum ggml_v1_type type);
GGML_V1_API size_t ggml_v1_type_size(enum ggml_v1_type type);
/* Bytes per value, that is the block's bytes divided by its values; a float because quantized
   types need a fraction of a byte more or less than a whole number. */
GGML_V1_API float  ggml_v1_type_sizef(enum ggml_v1_type type);
GGML_V1_API size_t ggml_v1_element_size(const struct ggml_v1_tensor * tensor);

/* ---- half precision, clocks ---- */

GGML_V1_API float          ggml_v1_fp16_to_fp32(ggml_v1_fp16_t x);
/* Loses precision: a half has 11 significant bits, so 2049 cannot be kept, and its largest finite
   value is 65504. */
GGML_V1_API ggml_v1_fp16_t ggml_v1_fp32_to_fp16(float x);

GGML_V1_API void    ggml_v1_time_init(void);
GGML_V1_API int64_t ggml_v1_time_ms(void);
GGML_V1_API int64_t ggml_v1_time_us(void);
GGML_V1_API int64_t ggml_v1_cycles(void);
GGML_V1_API int64_t ggml_v1_cycles_per_ms(void);

/* ---- contexts ---- */

GGML_V1_API struct ggml_v1_context * ggml_v1_init(struct ggml_v1_init_params params);
/* Tensors and work buffers made in ctx live in its pool, so pointers to them are invalid after
   this call. */
GGML_V1_API void   ggml_v1_free(struct ggml_v1_context * ctx);
GGML_V1_API size_t ggml_v1_used_mem(const struct ggml_v1_context * ctx);
GGML_V1_API size_t ggml_v1_set_scratch(struct ggml_v1_context * ctx, struct ggml_v1_scratch scratch);
GGML_V1_API void   ggml_v1_print_object(const struct ggml_v1_object * obj);
GGML_V1_API void   ggml_v1_print_objects(const struct ggml_v1_context * ctx);

/* ---- tensors ---- */

GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor_impl(struct ggml_v1_context * ctx, enum ggml_v1_type type,
                                                           int n_dims, const int * ne, void * data);
/* ne must point to n_dims extents, innermost first. They are int here but int64_t in the second
   generation, so an array cannot be shared between the two. */
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor(struct ggml_v1_context * ctx, enum ggml_v1_type type,
                                                      int n_dims, const int * ne);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor_1d(struct ggml_v1_context * ctx, enum ggml_v1_type type,
                                                         int ne0);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor_2d(struct ggml_v1_context * ctx, enum ggml_v1_type type,
                                                         int ne0, int ne1);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor_3d(struct ggml_v1_context * ctx, enum ggml_v1_type type,
                                                         int ne0, int ne1, int ne2);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_tensor_4d(struct ggml_v1_context * ctx, enum ggml_v1_type type,
                                                         int ne0, int ne1, int ne2, int ne3);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_i32(struct ggml_v1_context * ctx, int32_t value);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_new_f32(struct ggml_v1_context * ctx, float value);
/* Gives a new tensor of the same type and shape without copying the values; ggml_v1_dup is the
   operation that copies them when a graph runs. */
GGML_V1_API struct ggml_v1_tensor * ggml_v1_dup_tensor(struct ggml_v1_context * ctx, const struct ggml_v1_tensor * src);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_view_tensor(struct ggml_v1_context * ctx, const struct ggml_v1_tensor * src);

/* The setters take no context because they write the data at once instead of making a node. They
   return their argument, so a call can be nested in an expression. */
GGML_V1_API struct ggml_v1_tensor * ggml_v1_set_zero(struct ggml_v1_tensor * tensor);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_set_i32(struct ggml_v1_tensor * tensor, int32_t value);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_set_f32(struct ggml_v1_tensor * tensor, float value);

GGML_V1_API int32_t ggml_v1_get_i32_1d(const struct ggml_v1_tensor * tensor, int i);
/* The tensor can be const because only the memory behind its data pointer changes, not the struct.
   i counts elements, not bytes. */
GGML_V1_API void    ggml_v1_set_i32_1d(const struct ggml_v1_tensor * tensor, int i, int32_t value);
GGML_V1_API float   ggml_v1_get_f32_1d(const struct ggml_v1_tensor * tensor, int i);
GGML_V1_API void    ggml_v1_set_f32_1d(const struct ggml_v1_tensor * tensor, int i, float value);

GGML_V1_API void *  ggml_v1_get_data(const struct ggml_v1_tensor * tensor);
GGML_V1_API float * ggml_v1_get_data_f32(const struct ggml_v1_tensor * tensor);

/* ---- operations: each makes the node that computes the result when the graph runs ---- */

GGML_V1_API struct ggml_v1_tensor * ggml_v1_dup_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, bool inplace);
/* The single-operand constructors come in threes: _impl takes the inplace flag, the plain form
   asks for a result with its own data, and _inplace lets the result reuse a's data. */
GGML_V1_API struct ggml_v1_tensor * ggml_v1_dup(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
/* When the graph runs, a's values are overwritten, so no node evaluated later may still need the
   old ones. */
GGML_V1_API struct ggml_v1_tensor * ggml_v1_dup_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);

GGML_V1_API struct ggml_v1_tensor * ggml_v1_add_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b, bool inplace);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_add(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_add_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sub_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b, bool inplace);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sub(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sub_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_mul_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b, bool inplace);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_mul(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_mul_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_div_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b, bool inplace);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_div(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_div_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
/* The factor b is a one-element tensor, not a C float; ggml_v1_new_f32 makes one. */
GGML_V1_API struct ggml_v1_tensor * ggml_v1_scale_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b, bool inplace);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_scale(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_scale_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
/* The values of a are written into b's memory. Nothing happens until a graph reaches the returned
   node, so a copy made only for its effect must itself be given to ggml_v1_build_forward_expand. */
GGML_V1_API struct ggml_v1_tensor * ggml_v1_cpy_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b, bool inplace);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_cpy(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_cpy_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);

GGML_V1_API struct ggml_v1_tensor * ggml_v1_sqr_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, bool inplace);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sqr(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sqr_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sqrt_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, bool inplace);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sqrt(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sqrt_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_abs_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, bool inplace);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_abs(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_abs_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sgn_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, bool inplace);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sgn(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sgn_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_neg_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, bool inplace);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_neg(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_neg_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_step_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, bool inplace);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_step(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_step_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_relu_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, bool inplace);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_relu(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_relu_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_gelu_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, bool inplace);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_gelu(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_gelu_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_norm_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, bool inplace);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_norm(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_norm_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);

/* Reduces the tensor to a single element, the shape ggml_v1_opt needs for the function it
   minimises. */
GGML_V1_API struct ggml_v1_tensor * ggml_v1_sum(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_mean(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
/* b supplies only the target shape: a row of 4 values repeated to ne = {4, 3} gives three equal
   rows. */
GGML_V1_API struct ggml_v1_tensor * ggml_v1_repeat(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                                  struct ggml_v1_tensor * b);
/* Rows of a are multiplied with rows of b, so ne[0] of both must match. With a of {4, 3} and b of
   {4, 2} the result is {3, 2}, each element a dot product of length 4. */
GGML_V1_API struct ggml_v1_tensor * ggml_v1_mul_mat(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                                   struct ggml_v1_tensor * b);

/* Takes only the shape from b and keeps a's data, so the element counts must be equal: 24 values
   can become {6, 4} but not {5, 4}. */
GGML_V1_API struct ggml_v1_tensor * ggml_v1_reshape(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                                   struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_reshape_2d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int ne0,
                                                      int ne1);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_reshape_3d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int ne0,
                                                      int ne1, int ne2);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_view_1d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int ne0,
                                                   size_t offset);
/* nb1 and offset are bytes. To see the middle two columns of a contiguous F32 tensor of {4, 3},
   pass ne0 = 2, ne1 = 3, nb1 = 16 and offset = 4. */
GGML_V1_API struct ggml_v1_tensor * ggml_v1_view_2d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int ne0,
                                                   int ne1, size_t nb1, size_t offset);
/* Reorders extents and strides and leaves the data in place. The four axes must be a permutation
   of 0 to 3; 0, 2, 1, 3 turns {4, 3, 2, 1} into {4, 2, 3, 1}. */
GGML_V1_API struct ggml_v1_tensor * ggml_v1_permute(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int axis0,
                                                   int axis1, int axis2, int axis3);
/* Swaps the first two dimensions: F32 {4, 3} with strides {4, 16} becomes {3, 4} with strides {16,
   4}. Rows are no longer contiguous, which matters to code that walks data directly. */
GGML_V1_API struct ggml_v1_tensor * ggml_v1_transpose(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
/* b holds row numbers of a as I32: {2, 0} yields row 2 followed by row 0. A number must lie
   between 0 and the row count less one. */
GGML_V1_API struct ggml_v1_tensor * ggml_v1_get_rows(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                                    struct ggml_v1_tensor * b);
/* Puts minus infinity where the column exceeds n_past + row, which a following soft_max turns into
   zero. With n_past = 2, row 0 keeps columns 0 to 2 and row 1 keeps 0 to 3. */
GGML_V1_API struct ggml_v1_tensor * ggml_v1_diag_mask_inf(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                                         int n_past);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_soft_max(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_rope(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int n_past,
                                                int n_dims, int mode);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_conv_1d_1s(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                                      struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_conv_1d_2s(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                                      struct ggml_v1_tensor * b);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_flash_attn(struct ggml_v1_context * ctx, struct ggml_v1_tensor * q,
                                                      struct ggml_v1_tensor * k, struct ggml_v1_tensor * v,
                                                      bool masked);
GGML_V1_API struct ggml_v1_tensor * ggml_v1_flash_ff(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                                    struct ggml_v1_tensor * b0, struct ggml_v1_tensor * b1,
                                                    struct ggml_v1_tensor * c0, struct ggml_v1_tensor * c1);

/* ---- the forward step of one node, for one task and phase ---- */

GGML_V1_API void ggml_v1_compute_forward(struct ggml_v1_compute_params * params, struct ggml_v1_tensor * tensor);

/* ---- graphs ---- */

GGML_V1_API void ggml_v1_build_forward_expand(struct ggml_v1_cgraph * cgraph, struct ggml_v1_tensor * tensor);
/* Starts a graph from one output; for several outputs, expand the returned graph with the others.
   The result is large, so keep few of them on a small stack. */
GGML_V1_API struct ggml_v1_cgraph ggml_v1_build_forward(struct ggml_v1_tensor * tensor);

/* Plans and runs the graph on n_threads threads (the caller and n_threads - 1 workers started and
 * joined by this call); the work buffer, when the plan needs one and the graph has none, is made
 * in ctx. */
GGML_V1_API void ggml_v1_graph_compute(struct ggml_v1_context * ctx, struct ggml_v1_cgraph * cgraph);
/* Zeroes the gradients. Kept gradients are accumulated into, so without a reset before each
   backward run the previous run's values would be added in. The output's gradient has to be seeded
   after it. */
GGML_V1_API void ggml_v1_graph_reset(struct ggml_v1_cgraph * cgraph);

GGML_V1_API void ggml_v1_graph_print(const struct ggml_v1_cgraph * cgraph);
/* Graphviz text of gb; gf (or NULL) only selects colours. */
GGML_V1_API void ggml_v1_graph_dump_dot(const struct ggml_v1_cgraph * gb, const struct ggml_v1_cgraph * gf,
                                        const char * filename);

/* ---- automatic differentiation ---- */

/* Marks tensor as optimisable and gives it a gradient; it must have none yet. Mark parameters
 * before building the expressions that use them. */
GGML_V1_API void ggml_v1_set_param(struct ggml_v1_context * ctx, struct ggml_v1_tensor * tensor);
/* The backward graph of gf: gf's nodes, then the nodes computing every parameter's gradient. keep
 * builds on fresh gradient tensors (recorded in gf's grads) and accumulates into them in place. */
GGML_V1_API struct ggml_v1_cgraph ggml_v1_build_backward(struct ggml_v1_context * ctx, struct ggml_v1_cgraph * gf,
                                                         bool keep);

/* ---- optimisers ---- */

enum ggml_v1_opt_type {
    GGML_V1_OPT_ADAM,
    GGML_V1_OPT_LBFGS,
};

enum ggml_v1_linesearch {
    /* Accepts a step on sufficient decrease alone; the Wolfe choice also tests the slope at the
       new point. */
    GGML_V1_LINESEARCH_BACKTRACKING_ARMIJO       = 0,
    GGML_V1_LINESEARCH_BACKTRACKING_WOLFE        = 1,
    GGML_V1_LINESEARCH_BACKTRACKING_STRONG_WOLFE = 2, /* behaves as WOLFE */
};

enum ggml_v1_opt_result {
    GGML_V1_OPT_OK = 0,
    GGML_V1_OPT_DID_NOT_CONVERGE,
    GGML_V1_OPT_NO_CONTEXT,
    GGML_V1_OPT_INVALID_WOLFE,

    /* The line search codes count up from here, -128 to -124, while the optimiser's other failures
       are positive. Compare with GGML_V1_OPT_OK instead of testing the sign. */
    GGML_V1_LINESEARCH_FAIL = -128,
    GGML_V1_LINESEARCH_MINIMUM_STEP,
    GGML_V1_LINESEARCH_MAXIMUM_STEP,
    GGML_V1_LINESEARCH_MAXIMUM_ITERATIONS,
    GGML_V1_LINESEARCH_INVALID_PARAMETERS,
};

struct ggml_v1_opt_params {
    /* Selects which of the two nested structs applies. Both are present side by side, so start
       from ggml_v1_opt_default_params for the same type and then change single fields. */
    enum ggml_v1_opt_type type;

    int n_threads;

    int   past; /* window of past values for the delta test; 0 or less: off */
    float delta;

    int max_no_improvement; /* 0 or less: off */

    bool print_forward_graph;
    bool print_backward_graph;

    struct {
        int   n_iter;
        float alpha;
        float beta1;
        float beta2;
        /* Added to the denominator of the Adam update, so that a parameter with a vanishing second
           moment does not cause a division by zero. */
        float eps;
        float eps_f;
        float eps_g; /* not read */
    } adam;

    struct {
        /* Number of past correction pairs kept for the curvature estimate; each pair holds two
           vectors as long as all parameters together, so memory grows with it. */
        int   m;
        int   n_iter; /* 0: no limit */
        int   max_linesearch;
        float eps;
        float ftol;
        /* Curvature coefficient. The Wolfe conditions make sense only for ftol < wolfe < 1;
           GGML_V1_OPT_INVALID_WOLFE is the result code for a bad value. */
        float wolfe;
        float min_step;
        float max_step;
        enum ggml_v1_linesearch linesearch;
    } lbfgs;
};

GGML_V1_API struct ggml_v1_opt_params ggml_v1_opt_default_params(enum ggml_v1_opt_type type);
/* Minimises the one-element f over its parameters. ctx NULL: the optimiser works in a context of
 * its own (16 MiB) and frees it. */
GGML_V1_API enum ggml_v1_opt_result ggml_v1_opt(struct ggml_v1_context * ctx, struct ggml_v1_opt_params params,
                                                struct ggml_v1_tensor * f);

/* ---- build features ---- */

GGML_V1_API int ggml_v1_cpu_has_avx(void);
GGML_V1_API int ggml_v1_cpu_has_avx2(void);
GGML_V1_API int ggml_v1_cpu_has_avx512(void);
GGML_V1_API int ggml_v1_cpu_has_fma(void);
GGML_V1_API int ggml_v1_cpu_has_neon(void);
GGML_V1_API int ggml_v1_cpu_has_arm_fma(void);
GGML_V1_API int ggml_v1_cpu_has_f16c(void);
GGML_V1_API int ggml_v1_cpu_has_fp16_va(void);
GGML_V1_API int ggml_v1_cpu_has_wasm_simd(void);
GGML_V1_API int ggml_v1_cpu_has_blas(void);
GGML_V1_API int ggml_v1_cpu_has_sse3(void);
GGML_V1_API int ggml_v1_cpu_has_vsx(void);

#ifdef __cplusplus
}
#endif

#endif /* GGML_V1_H */
