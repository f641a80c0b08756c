/* lectern tensor library, second generation: element and file types, contexts and tensors, the
 * operation constructors, build features, the offload start-up and the layout switch. */
#ifndef GGML_V2_H
#define GGML_V2_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(LECTERN_BUILD)
/* Has to agree with the library's visibility setting: with symbols hidden by default, only
   declarations carrying this attribute can be linked from outside. */
#define GGML_V2_API __attribute__((visibility("default")))
#else
#define GGML_V2_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Fixes the length of ne and nb, and with it the struct size and the four-axis form of
   ggml_v2_permute; it cannot be raised on its own. */
#define GGML_V2_MAX_DIMS     4
#define GGML_V2_MEM_ALIGN    16
/* ggml_v2_flash_ff sets the need: of its five operands, two fit in src0 and src1 and three go into
   these slots. */
#define GGML_V2_MAX_OPT      4
#define GGML_V2_MAX_CONTEXTS 64

/* An integer type used as storage only. Adding two of these adds bit patterns, so widen with
   ggml_v2_fp16_to_fp32 first. */
typedef uint16_t ggml_v2_fp16_t;

/* Numbered differently from ggml_v1_type and from ggml_v2_ftype. The explicit values let a number
   be compared with stored data, so existing ones must not be reassigned. */
enum ggml_v2_type {
    GGML_V2_TYPE_F32   = 0,
    GGML_V2_TYPE_F16   = 1,
    GGML_V2_TYPE_Q4_0  = 2,
    GGML_V2_TYPE_Q4_1  = 3,
    /* Q4_2 and Q4_3 have quantizers only in the legacy _v2 family below; the unshuffled family
       goes from Q4_1 straight to Q5_0. */
    GGML_V2_TYPE_Q4_2  = 4,
    GGML_V2_TYPE_Q4_3  = 5,
    GGML_V2_TYPE_Q5_0  = 6,
    GGML_V2_TYPE_Q5_1  = 7,
    GGML_V2_TYPE_Q8_0  = 8,
    GGML_V2_TYPE_Q8_1  = 9,
    GGML_V2_TYPE_I8    = 10,
    GGML_V2_TYPE_I16   = 11,
    GGML_V2_TYPE_I32   = 12,
    /* Comes after the integer types, so the quantized types are not one unbroken range. Use
       ggml_v2_is_quantized rather than comparing type numbers. */
    GGML_V2_TYPE_Q8_1B = 13,
    /* Length of tables indexed by type, and the first index that ggml_v2_internal_get_quantize_fn
       refuses. */
    GGML_V2_TYPE_COUNT = 14,
};

/* Weight types of model files. 4 is not a file type of this generation. */
enum ggml_v2_ftype {
    /* Negative, so it cannot collide with a number read from a model file. */
    GGML_V2_FTYPE_UNKNOWN              = -1,
    GGML_V2_FTYPE_ALL_F32              = 0,
    GGML_V2_FTYPE_MOSTLY_F16           = 1,
    GGML_V2_FTYPE_MOSTLY_Q4_0          = 2,
    GGML_V2_FTYPE_MOSTLY_Q4_1          = 3,
    GGML_V2_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    /* From here on the file numbers part from ggml_v2_type: 5 is Q4_2, whose tensor type is 4; 7
       is Q8_0, tensor type 8; 8 is Q5_0, tensor type 6. Numbers 0 to 3 happen to agree, so a
       missing conversion shows only with the later types. */
    GGML_V2_FTYPE_MOSTLY_Q4_2          = 5,
    GGML_V2_FTYPE_MOSTLY_Q4_3          = 6,
    GGML_V2_FTYPE_MOSTLY_Q8_0          = 7,
    GGML_V2_FTYPE_MOSTLY_Q5_0          = 8,
    GGML_V2_FTYPE_MOSTLY_Q5_1          = 9,
};

/* Where a tensor's data lives. */
enum ggml_v2_backend {
    /* Zero, so a cleared tensor counts as host memory. */
    GGML_V2_BACKEND_CPU = 0,
    /* data is then a device pointer, which host code must not dereference; the element getters and
       setters are meant for host data. */
    GGML_V2_BACKEND_GPU = 1,
};

/* Operations: the id a node keeps in `op`. */
enum ggml_v2_op {
    /* A node with this id has no kernel work to do; its data is an input or was filled by one of
       the setters. */
    GGML_V2_OP_NONE = 0,
    GGML_V2_OP_DUP,
    GGML_V2_OP_ADD,
    GGML_V2_OP_ADD1,
    GGML_V2_OP_ACC,
    GGML_V2_OP_SUB,
    GGML_V2_OP_MUL,
    GGML_V2_OP_DIV,
    GGML_V2_OP_SQR,
    GGML_V2_OP_SQRT,
    GGML_V2_OP_LOG,
    GGML_V2_OP_SUM,
    GGML_V2_OP_SUM_ROWS,
    GGML_V2_OP_MEAN,
    GGML_V2_OP_REPEAT,
    GGML_V2_OP_ABS,
    GGML_V2_OP_SGN,
    GGML_V2_OP_NEG,
    GGML_V2_OP_STEP,
    GGML_V2_OP_RELU,
    GGML_V2_OP_GELU,
    GGML_V2_OP_SILU,
    /* The _BACK operations exist for the backward pass: each computes a gradient in one node where
       a chain of simpler nodes would otherwise be needed. */
    GGML_V2_OP_SILU_BACK,
    GGML_V2_OP_NORM,
    GGML_V2_OP_RMS_NORM,
    GGML_V2_OP_RMS_NORM_BACK,
    GGML_V2_OP_MUL_MAT,
    GGML_V2_OP_SCALE,
    GGML_V2_OP_SET,
    GGML_V2_OP_CPY,
    GGML_V2_OP_CONT,
    GGML_V2_OP_RESHAPE,
    GGML_V2_OP_VIEW,
    GGML_V2_OP_PERMUTE,
    GGML_V2_OP_TRANSPOSE,
    GGML_V2_OP_GET_ROWS,
    GGML_V2_OP_GET_ROWS_BACK,
    GGML_V2_OP_DIAG,
    GGML_V2_OP_DIAG_MASK_INF,
    GGML_V2_OP_DIAG_MASK_ZERO,
    GGML_V2_OP_SOFT_MAX,
    GGML_V2_OP_ROPE,
    GGML_V2_OP_ROPE_BACK,
    GGML_V2_OP_ALIBI,
    GGML_V2_OP_CONV_1D_1S,
    GGML_V2_OP_CONV_1D_2S,
    GGML_V2_OP_FLASH_ATTN,
    GGML_V2_OP_FLASH_FF,
    GGML_V2_OP_MAP_UNARY,
    GGML_V2_OP_MAP_BINARY,
    /* The ids run without gaps from 0, so this is 50. They do not match the first generation:
       GGML_V2_OP_MUL_MAT is 26, GGML_V1_OP_MUL_MAT is 18. */
    GGML_V2_OP_COUNT,
};

/* A tensor: element counts ne and byte strides nb per dimension, the operation that makes it
 * with its operands (src0, src1, opt) and, for an optimisable tensor, its gradient. */
struct ggml_v2_tensor {
    enum ggml_v2_type    type;
    enum ggml_v2_backend backend;

    int     n_dims;
    /* 64-bit here, so the product of the extents can pass 2^31: {65536, 32768} already holds
       2147483648 values. */
    int64_t ne[GGML_V2_MAX_DIMS];
    /* For quantized types nb[0] is the size of a whole block and not of one value, so single
       values cannot be reached by multiplying an index with it. */
    size_t  nb[GGML_V2_MAX_DIMS];

    enum ggml_v2_op op;

    /* Marks an optimisable parameter. The mark must precede the nodes built on the tensor, since
       it is then that they receive gradients of their own. */
    bool is_param;

    /* Itself a tensor of the graph, with its own op and operands once a backward graph is built,
       so gradients are computed by the same executor as values. */
    struct ggml_v2_tensor * grad;
    struct ggml_v2_tensor * src0;
    struct ggml_v2_tensor * src1;
    /* Carries further operands, such as the third tensor of ggml_v2_flash_attn. Code that walks a
       graph has to follow these as well as src0 and src1, or it misses dependencies. */
    struct ggml_v2_tensor * opt[GGML_V2_MAX_OPT];

    int n_tasks;

    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;

    /* May be host or device memory, as backend says, and may be null in a context made with
       no_alloc. */
    void * data;

    /* Room for 31 characters and the terminating zero. */
    char name[32];

    /* 16 bytes fit either use: one 8-byte offset or four 4-byte axes. With 8-byte pointers the
       struct comes to 224 bytes, 14 * 16, so it stays a multiple of GGML_V2_MEM_ALIGN. */
    char reserved[16]; /* a view's offset or a permutation's axes, for the backward pass */
};

/* Opaque to callers: contexts are reached only through the functions below, so their layout can
   change without touching this header. */
struct ggml_v2_context;
struct ggml_v2_object;

struct ggml_v2_init_params {
    size_t mem_size;   /* bytes of the pool */
    /* The caller's memory must stay valid for the life of the context, as the tensors are placed
       in it. */
    void * mem_buffer; /* caller memory for the pool, or NULL */
    /* Useful for measuring or for pointing tensors at data loaded elsewhere; data must be set
       before a kernel, getter or setter touches such a tensor. */
    bool   no_alloc;   /* tensors get no data */
};

struct ggml_v2_scratch {
    /* Position in the buffer, in bytes, at which the next piece of tensor data goes; size is the
       end it must not pass. */
    size_t offs;
    size_t size;
    void * data; /* NULL: no scratch buffer */
};

/* The arguments are the value count, the output and the input. The function is called while the
   graph runs, not when the node is made, so whatever it relies on must still exist then. */
typedef void (*ggml_v2_unary_op_f32_t)(const int, float *, const float *);
/* As above with two inputs. For an in-place node the output and the first input are the same
   memory, so write an element only after reading it. */
typedef void (*ggml_v2_binary_op_f32_t)(const int, float *, const float *, const float *);

/* ---- half precision, clocks ---- */

GGML_V2_API float ggml_v2_fp16_to_fp32(ggml_v2_fp16_t x);
/* Rounds to 11 significant bits: 2048 survives, 2049 does not. Magnitudes beyond the half range,
   whose largest finite value is 65504, cannot be represented. */
GGML_V2_API ggml_v2_fp16_t ggml_v2_fp32_to_fp16(float x);
/* Converts n values and needs room for n floats in y, twice the bytes of the source; the buffers
   must not overlap. */
GGML_V2_API void ggml_v2_fp16_to_fp32_row(const ggml_v2_fp16_t * x, float * y, int64_t n);
GGML_V2_API void ggml_v2_fp32_to_fp16_row(const float * x, ggml_v2_fp16_t * y, int64_t n);

GGML_V2_API void    ggml_v2_time_init(void);
GGML_V2_API int64_t ggml_v2_time_ms(void);
/* For elapsed time, take the difference of two readings; a single reading has no useful zero
   point. */
GGML_V2_API int64_t ggml_v2_time_us(void);
GGML_V2_API int64_t ggml_v2_cycles(void);
/* Divide a difference of two ggml_v2_cycles readings by this to get milliseconds. */
GGML_V2_API int64_t ggml_v2_cycles_per_ms(void);

/* ---- sizes and types ---- */

GGML_V2_API void ggml_v2_print_object(const struct ggml_v2_object * obj);
GGML_V2_API void ggml_v2_print_objects(const struct ggml_v2_context * ctx);

GGML_V2_API int64_t ggml_v2_nelements(const struct ggml_v2_tensor * tensor);
/* Product of the outer three extents, returned as int although the element count is 64-bit: {4096,
   3, 2, 1} has 6 rows. */
GGML_V2_API int     ggml_v2_nrows(const struct ggml_v2_tensor * tensor);
/* Counts blocks for quantized types: the elements divided by the values per block, times the bytes
   per block. For F32 with 24 elements it is 96. */
GGML_V2_API size_t  ggml_v2_nbytes(const struct ggml_v2_tensor * tensor);

/* Row lengths of quantized tensors must be multiples of this, because a block cannot be split
   between two rows. */
GGML_V2_API int         ggml_v2_blck_size(enum ggml_v2_type type);
/* Bytes of one block, not of one value; the two agree only where the block size is 1, as for F32
   (4) and F16 (2). */
GGML_V2_API size_t      ggml_v2_type_size(enum ggml_v2_type type);
/* The quotient of the two functions above as a float, since an integer would lose the fraction for
   quantized types. Use it for size estimates and the integer functions for allocation. */
GGML_V2_API float       ggml_v2_type_sizef(enum ggml_v2_type type);
GGML_V2_API const char * ggml_v2_type_name(enum ggml_v2_type type);
GGML_V2_API size_t      ggml_v2_element_size(const struct ggml_v2_tensor * tensor);
GGML_V2_API bool        ggml_v2_is_quantized(enum ggml_v2_type type);
/* The required step between a model file's type number and a tensor type, as the two enums differ
   from 4 upwards. The unused file number 4 and UNKNOWN name no tensor type of this generation. */
GGML_V2_API enum ggml_v2_type ggml_v2_ftype_to_ggml_v2_type(enum ggml_v2_ftype ftype);

/* ---- contexts ---- */

GGML_V2_API struct ggml_v2_context * ggml_v2_init(struct ggml_v2_init_params params);
/* Ends the life of the tensors in ctx, including a graph's work tensor if the graph was computed
   with this context. */
GGML_V2_API void ggml_v2_free(struct ggml_v2_context * ctx);
GGML_V2_API size_t ggml_v2_used_mem(const struct ggml_v2_context * ctx);
/* Affects tensors made after the call; earlier ones keep their data where it is. Reusing a scratch
   buffer from offset 0 overwrites older results, so those must no longer be needed. */
GGML_V2_API size_t ggml_v2_set_scratch(struct ggml_v2_context * ctx, struct ggml_v2_scratch scratch);
/* Sets the current scratch settings aside so that a following allocation goes to the pool and
   outlives the scratch buffer. Pair it with ggml_v2_scratch_load before saving again. */
GGML_V2_API void ggml_v2_scratch_save(struct ggml_v2_context * ctx);
GGML_V2_API void ggml_v2_scratch_load(struct ggml_v2_context * ctx);

/* ---- tensors ---- */

GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_impl(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                           int n_dims, const int64_t * ne, void * data);
/* ne holds n_dims values, innermost first, as int64_t; passing an int array would read the wrong
   memory. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                      int n_dims, const int64_t * ne);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_1d(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                         int64_t ne0);
/* ne0 is the row length and ne1 the number of rows, the reverse of the usual rows-by-columns
   order. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_2d(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                         int64_t ne0, int64_t ne1);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_3d(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                         int64_t ne0, int64_t ne1, int64_t ne2);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_4d(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                         int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);

/* Makes a one-element tensor, the form in which constructors such as ggml_v2_get_rows expect
   indices and ggml_v2_scale its factor. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_i32(struct ggml_v2_context * ctx, int32_t value);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_f32(struct ggml_v2_context * ctx, float value);

/* Copies type and shape but not the values, so the new data must be written before it is read. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_dup_tensor(struct ggml_v2_context * ctx, const struct ggml_v2_tensor * src);
/* Shares src's data instead of allocating. The const applies to the src struct only; writing
   through the view changes src's values. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_view_tensor(struct ggml_v2_context * ctx, const struct ggml_v2_tensor * src);

/* Acts immediately on host data. Unlike the operations it makes no node, and it returns tensor so
   that calls can be chained. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_zero(struct ggml_v2_tensor * tensor);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_i32(struct ggml_v2_tensor * tensor, int32_t value);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_f32(struct ggml_v2_tensor * tensor, float value);

/* Addresses the tensor by a flat element index and returns an int32_t, so a fractional value does
   not survive; use the f32 form for float data. */
GGML_V2_API int32_t ggml_v2_get_i32_1d(const struct ggml_v2_tensor * tensor, int i);
GGML_V2_API void    ggml_v2_set_i32_1d(const struct ggml_v2_tensor * tensor, int i, int32_t value);
GGML_V2_API float   ggml_v2_get_f32_1d(const struct ggml_v2_tensor * tensor, int i);
GGML_V2_API void    ggml_v2_set_f32_1d(const struct ggml_v2_tensor * tensor, int i, float value);

GGML_V2_API void *  ggml_v2_get_data(const struct ggml_v2_tensor * tensor);
/* No conversion takes place: the bytes are merely seen as float, so the tensor must be of type
   F32. */
GGML_V2_API float * ggml_v2_get_data_f32(const struct ggml_v2_tensor * tensor);

GGML_V2_API const char * ggml_v2_get_name(const struct ggml_v2_tensor * tensor);
/* Names longer than the field are cut to fit, so long names with the same beginning can become
   equal. */
GGML_V2_API void ggml_v2_set_name(struct ggml_v2_tensor * tensor, const char * name);

/* ---- operations: each adds one node and returns it (NULL when an operand is missing or the
 * context has no room) ---- */

GGML_V2_API struct ggml_v2_tensor * ggml_v2_dup(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
/* The result shares a's memory, so running the node destroys a's old values. A null operand gives
   a null result, so after a chain of constructors checking the last one is enough. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_dup_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_dup_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);

GGML_V2_API struct ggml_v2_tensor * ggml_v2_sqr(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sqr_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sqr_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sqrt(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sqrt_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sqrt_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
/* Natural logarithm; arguments have to be positive for a finite result. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_log(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_log_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_log_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_abs(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_abs_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_abs_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sgn(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sgn_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sgn_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_neg(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_neg_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_neg_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
/* Gives 1 for positive values and 0 otherwise, zero included, which is the slope of relu. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_step(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_step_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_step_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_relu(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_relu_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_relu_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_gelu(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_gelu_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_gelu_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
/* Computes x / (1 + exp(-x)) per element: 0 stays 0, and large positive values pass almost
   unchanged. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_silu(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_silu_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_silu_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
/* Works on each row by itself: subtracts the row's mean and divides by its standard deviation. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_norm(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_norm_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_norm_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
/* Divides each row by the root of its mean square without subtracting the mean: for (3, 4) that is
   sqrt(12.5), about 3.54, giving about 0.85 and 1.13. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rms_norm(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rms_norm_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rms_norm_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
/* Copies a into contiguous memory in its current dimension order. Use it after a permute or
   transpose and before an operation such as reshape that needs contiguous data. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_cont(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_cont_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_cont_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
/* Normalises each row to positive values summing to 1; entries of minus infinity become 0, which
   is how ggml_v2_diag_mask_inf takes effect. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_soft_max(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_soft_max_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_soft_max_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);

GGML_V2_API struct ggml_v2_tensor * ggml_v2_add(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                               struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_add_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                       struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_add_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    struct ggml_v2_tensor * b, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sub(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                               struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sub_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                       struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sub_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    struct ggml_v2_tensor * b, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_mul(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                               struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_mul_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                       struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_mul_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    struct ggml_v2_tensor * b, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_div(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                               struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_div_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                       struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_div_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    struct ggml_v2_tensor * b, bool inplace);
/* b has a single element, added to every element of a; the same could be done with repeat and add
   at the cost of a full-size temporary. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_add1(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                               struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_add1_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                       struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_add1_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    struct ggml_v2_tensor * b, bool inplace);
/* Multiplies every element of a by the one-element tensor b, so the factor can be changed between
   runs by writing to b, without rebuilding the graph. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_scale(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                               struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_scale_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                       struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_scale_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    struct ggml_v2_tensor * b, bool inplace);
/* The destination is b, whose type and layout the values are converted to; the counts must be
   equal. The returned node has to be part of the graph, or the copy never happens. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_cpy(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                               struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_cpy_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                       struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_cpy_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    struct ggml_v2_tensor * b, bool inplace);

/* Adds b into the region of a that starts offset bytes in and has row, plane and cube strides nb1,
   nb2 and nb3; the rest of a passes through. With contiguous F32 {4, 3}, nb1 = 16 and offset = 16
   the region begins at row 1. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_acc(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                               struct ggml_v2_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                                               size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_acc_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                       struct ggml_v2_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                                                       size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_acc_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    struct ggml_v2_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                                                    size_t offset, bool inplace);
/* Takes the same region arguments as ggml_v2_acc but overwrites the region with b where acc adds
   to it. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                               struct ggml_v2_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                                               size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                       struct ggml_v2_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                                                       size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    struct ggml_v2_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                                                    size_t offset, bool inplace);
/* offset is in bytes, so to start at element 5 of F32 data pass 20. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_1d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                  struct ggml_v2_tensor * b, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_1d_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                          struct ggml_v2_tensor * b, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_2d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                  struct ggml_v2_tensor * b, size_t nb1, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_2d_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                          struct ggml_v2_tensor * b, size_t nb1, size_t offset);

GGML_V2_API struct ggml_v2_tensor * ggml_v2_sum(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
/* Gives one value per row: {4, 3} becomes {1, 3}. ggml_v2_sum goes further, down to one element
   for the whole tensor. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sum_rows(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_mean(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
/* Only b's shape is used. Each extent of b must be a multiple of a's: {4, 1} can fill {4, 3} but
   not {6, 3}. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_repeat(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                  struct ggml_v2_tensor * b);
/* Turns a row of n values into an n by n matrix with those values on the diagonal and zeros
   elsewhere. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
/* Here a is the input of the forward silu and b the gradient of its output; the result is the
   gradient with respect to a. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_silu_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                     struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rms_norm_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                         struct ggml_v2_tensor * b);
/* ne[0] of a and b must match and is summed over: {4, 3} with {4, 2} gives {3, 2}. The weight goes
   first, as a, since that is the operand that may be quantized or live on the device. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_mul_mat(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                   struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_get_rows(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    struct ggml_v2_tensor * b);
/* The reverse of get_rows: row i of a is added to the row that b[i] names, so an index that occurs
   twice collects both contributions. c supplies only the shape of the result. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_get_rows_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                         struct ggml_v2_tensor * b, struct ggml_v2_tensor * c);

GGML_V2_API struct ggml_v2_tensor * ggml_v2_reshape(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                   struct ggml_v2_tensor * b);
/* The product of the new extents must equal a's element count, and a must be contiguous, because
   new strides are derived from the shape alone. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_reshape_1d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                      int64_t ne0);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_reshape_2d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                      int64_t ne0, int64_t ne1);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_reshape_3d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                      int64_t ne0, int64_t ne1, int64_t ne2);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_reshape_4d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                      int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);

GGML_V2_API struct ggml_v2_tensor * ggml_v2_view_1d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                   int64_t ne0, size_t offset);
/* Both nb1 and offset are bytes of a. For rows 1 and 2 of contiguous F32 {4, 3}, pass ne0 = 4, ne1
   = 2, nb1 = 16 and offset = 16. The region must lie inside a. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_view_2d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                   int64_t ne0, int64_t ne1, size_t nb1, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_view_3d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                   int64_t ne0, int64_t ne1, int64_t ne2, size_t nb1, size_t nb2,
                                                   size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_view_4d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                   int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, size_t nb1,
                                                   size_t nb2, size_t nb3, size_t offset);
/* Axis i names the place that dimension i of a moves to; the four must be distinct and within 0 to
   3. Only extents and strides change, so the data is usually not contiguous afterwards. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_permute(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int axis0,
                                                   int axis1, int axis2, int axis3);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_transpose(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);

/* Masks columns greater than n_past + row. With n_past = 1 and four columns, row 0 loses columns 2
   and 3 and row 1 loses column 3. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag_mask_inf(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                         int n_past);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag_mask_inf_inplace(struct ggml_v2_context * ctx,
                                                                 struct ggml_v2_tensor * a, int n_past);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag_mask_inf_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                              int n_past, bool inplace);
/* Uses the same triangle with 0 as the fill. It suits gradients, where a masked element must
   contribute nothing. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag_mask_zero(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                          int n_past);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag_mask_zero_inplace(struct ggml_v2_context * ctx,
                                                                  struct ggml_v2_tensor * a, int n_past);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag_mask_zero_impl(struct ggml_v2_context * ctx,
                                                               struct ggml_v2_tensor * a, int n_past, bool inplace);

/* Rotates pairs of values by angles that grow with the position, counted from n_past: with n_past
   = 5 the first position in a is treated as 5. Cached and new rows agree only if n_past is kept
   right. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rope(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past,
                                                int n_dims, int mode);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rope_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                        int n_past, int n_dims, int mode);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rope_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                     int n_past, int n_dims, int mode, bool inplace);
/* Rotates by the opposite angles; the arguments must be those of the forward rope for the gradient
   to match. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rope_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                     int n_past, int n_dims, int mode);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_alibi(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past,
                                                 int n_head);

GGML_V2_API struct ggml_v2_tensor * ggml_v2_conv_1d_1s(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                      struct ggml_v2_tensor * b);
/* Moves two input positions per output, so the result is about half as long as that of the 1s
   form. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_conv_1d_2s(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                      struct ggml_v2_tensor * b);
/* masked applies the causal mask inside the operation, so no separate diag_mask_inf node is
   needed. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_flash_attn(struct ggml_v2_context * ctx, struct ggml_v2_tensor * q,
                                                      struct ggml_v2_tensor * k, struct ggml_v2_tensor * v,
                                                      bool masked);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_flash_ff(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    struct ggml_v2_tensor * b0, struct ggml_v2_tensor * b1,
                                                    struct ggml_v2_tensor * c0, struct ggml_v2_tensor * c1);

/* The node keeps fun as a code address, so the function must still be loaded whenever a graph
   containing the node is computed. */
GGML_V2_API struct ggml_v2_tensor * ggml_v2_map_unary_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                         ggml_v2_unary_op_f32_t fun);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_map_unary_inplace_f32(struct ggml_v2_context * ctx,
                                                                 struct ggml_v2_tensor * a, ggml_v2_unary_op_f32_t fun);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_map_unary_impl_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                              ggml_v2_unary_op_f32_t fun, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_map_binary_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                          struct ggml_v2_tensor * b, ggml_v2_binary_op_f32_t fun);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_map_binary_inplace_f32(struct ggml_v2_context * ctx,
                                                                  struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                                                  ggml_v2_binary_op_f32_t fun);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_map_binary_impl_f32(struct ggml_v2_context * ctx,
                                                               struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                                               ggml_v2_binary_op_f32_t fun, bool inplace);

/* ---- graphs: a by-value record of the nodes (in evaluation order) and leaves one result
 * depends on, computed on the caller's thread and n_threads - 1 workers started for the call ---- */
#define GGML_V2_MAX_NODES         4096
/* The number of threads a graph uses when none is chosen; the first generation's is 8. */
#define GGML_V2_DEFAULT_N_THREADS 4

/* About 96 KiB with 8-byte pointers, nearly all of it the three arrays, so pass it by pointer
   where possible. It holds pointers only: the tensors belong to their contexts. */
struct ggml_v2_cgraph {
    int n_nodes;
    int n_leafs;
    int n_threads;

    size_t work_size;
    /* Set when a run needed temporary memory, and reused by later runs; it is a tensor in the
       context given to ggml_v2_graph_compute, which must outlive the graph. */
    struct ggml_v2_tensor * work;

    /* An operand stands before the nodes that use it, so computing in index order finds its inputs
       ready. */
    struct ggml_v2_tensor * nodes[GGML_V2_MAX_NODES];
    struct ggml_v2_tensor * grads[GGML_V2_MAX_NODES];
    struct ggml_v2_tensor * leafs[GGML_V2_MAX_NODES];

    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;
};

enum ggml_v2_task_type {
    /* The three phases follow in this order for a node. Preparation of the shared work buffer
       belongs here, before the parallel phase begins. */
    GGML_V2_TASK_INIT = 0,
    GGML_V2_TASK_COMPUTE,
    GGML_V2_TASK_FINALIZE,
};

/* The arguments of one kernel call: the phase, this task's index among nth, and the work buffer. */
struct ggml_v2_compute_params {
    enum ggml_v2_task_type type;
    /* Tasks are numbered 0 to nth - 1; dividing rows by these two numbers must cover each row
       exactly once. */
    int ith, nth;
    size_t wsize;
    void * wdata;
};

/* Adds tensor and what it depends on, leaving out nodes already in the graph, so several outputs
   with common parts can be added one after another. */
GGML_V2_API void ggml_v2_build_forward_expand(struct ggml_v2_cgraph * cgraph, struct ggml_v2_tensor * tensor);
GGML_V2_API struct ggml_v2_cgraph ggml_v2_build_forward(struct ggml_v2_tensor * tensor);
/* The work buffer may be allocated in ctx, so it needs spare room beyond the graph's own tensors. */
GGML_V2_API void ggml_v2_graph_compute(struct ggml_v2_context * ctx, struct ggml_v2_cgraph * cgraph);
/* Clears the gradients held in the graph. Do this before each backward run, then set the output's
   gradient to 1, because accumulated gradients would otherwise carry over. */
GGML_V2_API void ggml_v2_graph_reset(struct ggml_v2_cgraph * cgraph);
GGML_V2_API void ggml_v2_graph_print(const struct ggml_v2_cgraph * cgraph);
GGML_V2_API void ggml_v2_graph_dump_dot(const struct ggml_v2_cgraph * gb, const struct ggml_v2_cgraph * gf,
                                        const char * filename);
/* ---- automatic differentiation: parameters are marked before the nodes that use them are
 * made; the backward graph holds the forward nodes first, then the gradient nodes ---- */
GGML_V2_API void ggml_v2_set_param(struct ggml_v2_context * ctx, struct ggml_v2_tensor * tensor);
/* With keep, gf's gradients are replaced by fresh tensors, so gf stays usable for forward runs on
   its own; gf is therefore passed by pointer and modified. The returned graph includes the forward
   nodes, so computing it alone does both passes. */
GGML_V2_API struct ggml_v2_cgraph ggml_v2_build_backward(struct ggml_v2_context * ctx, struct ggml_v2_cgraph * gf,
                                                         bool keep);

/* ---- optimisers: Adam, and L-BFGS with a backtracking line search ---- */
#define GGML_V2_MAX_PARAMS 256

enum ggml_v2_opt_type {
    GGML_V2_OPT_ADAM,
    GGML_V2_OPT_LBFGS,
};

enum ggml_v2_linesearch {
    /* Tests only for sufficient decrease, governed by ftol; wolfe matters for the other two
       choices. */
    GGML_V2_LINESEARCH_BACKTRACKING_ARMIJO       = 0,
    GGML_V2_LINESEARCH_BACKTRACKING_WOLFE        = 1,
    GGML_V2_LINESEARCH_BACKTRACKING_STRONG_WOLFE = 2, /* behaves as WOLFE */
};

enum ggml_v2_opt_result {
    GGML_V2_OPT_OK = 0,
    GGML_V2_OPT_DID_NOT_CONVERGE,
    GGML_V2_OPT_NO_CONTEXT,
    GGML_V2_OPT_INVALID_WOLFE,

    /* The codes from here run from -128 to -124, apart from the positive codes above. A success
       test has to compare with GGML_V2_OPT_OK. */
    GGML_V2_LINESEARCH_FAIL = -128,
    GGML_V2_LINESEARCH_MINIMUM_STEP,
    GGML_V2_LINESEARCH_MAXIMUM_STEP,
    GGML_V2_LINESEARCH_MAXIMUM_ITERATIONS,
    GGML_V2_LINESEARCH_INVALID_PARAMETERS,
};

struct ggml_v2_opt_params {
    /* Decides whether the adam or the lbfgs fields are used; the other group is present but has no
       effect. */
    enum ggml_v2_opt_type type;

    int n_threads;

    /* The function value is compared with the one this many iterations ago, so the test cannot end
       the run before that many have passed. */
    int   past;  /* window of past values for the delta test; 0 or less: off */
    float delta;

    int max_no_improvement; /* 0 or less: off */

    bool print_forward_graph;
    bool print_backward_graph;

    struct {
        int   n_iter;
        /* Step size; beta1 and beta2 below are the decay rates of the running means of the
           gradient and of its square, and belong in the range from 0 to below 1. */
        float alpha;
        float beta1;
        float beta2;
        float eps;
        float eps_f;
        float eps_g; /* not read */
    } adam;

    struct {
        /* Number of remembered step and gradient-change pairs. More of them give a better
           curvature estimate but cost two parameter-length vectors each. */
        int   m;
        int   n_iter; /* 0: no limit */
        /* Limit on trial steps within one search; GGML_V2_LINESEARCH_MAXIMUM_ITERATIONS is the
           code for reaching it. */
        int   max_linesearch;
        float eps;
        float ftol;
        /* Slope condition of the Wolfe search; it must lie above ftol and below 1 for a step
           meeting both conditions to be guaranteed. */
        float wolfe;
        /* Bounds on the trial step, each with its own result code, so a collapsing step can be
           told from an exploding one. */
        float min_step;
        float max_step;
        enum ggml_v2_linesearch linesearch;
    } lbfgs;
};

GGML_V2_API struct ggml_v2_opt_params ggml_v2_opt_default_params(enum ggml_v2_opt_type type);
/* ctx NULL: the optimiser works in a context of its own (16 MiB) and frees it. */
GGML_V2_API enum ggml_v2_opt_result ggml_v2_opt(struct ggml_v2_context * ctx, struct ggml_v2_opt_params params,
                                                struct ggml_v2_tensor * f);

/* One phase of one node for one task: the CPU kernel of the node's operation. */
GGML_V2_API void ggml_v2_compute_forward(struct ggml_v2_compute_params * params, struct ggml_v2_tensor * tensor);

/* ---- build features: what this build uses and this machine runs; BLAS, cuBLAS and GPU BLAS are
 * 1 only while the offload variant the layout switch selects has started on a device ---- */

GGML_V2_API int ggml_v2_cpu_has_avx(void);
GGML_V2_API int ggml_v2_cpu_has_avx2(void);
GGML_V2_API int ggml_v2_cpu_has_avx512(void);
GGML_V2_API int ggml_v2_cpu_has_avx512_vbmi(void);
GGML_V2_API int ggml_v2_cpu_has_avx512_vnni(void);
GGML_V2_API int ggml_v2_cpu_has_fma(void);
GGML_V2_API int ggml_v2_cpu_has_neon(void);
GGML_V2_API int ggml_v2_cpu_has_arm_fma(void);
GGML_V2_API int ggml_v2_cpu_has_f16c(void);
GGML_V2_API int ggml_v2_cpu_has_fp16_va(void);
GGML_V2_API int ggml_v2_cpu_has_wasm_simd(void);
/* Depends on the layout switch as well as on start-up, so the answer can change after
   SetQuantsUnshuffled and should not be cached. */
GGML_V2_API int ggml_v2_cpu_has_blas(void);
GGML_V2_API int ggml_v2_cpu_has_cublas(void);
GGML_V2_API int ggml_v2_cpu_has_clblast(void);
GGML_V2_API int ggml_v2_cpu_has_gpublas(void);
GGML_V2_API int ggml_v2_cpu_has_sse3(void);
GGML_V2_API int ggml_v2_cpu_has_vsx(void);

/* Start-up of the two matrix-product offload variants: the current one (unshuffled layouts) and
 * the legacy one. Each starts at most once; without a usable device it stays off, quietly. */
GGML_V2_API void ggml_v2_init_cublas(void);
/* Returns nothing, so to learn whether this variant started, set the switch to false and ask
   ggml_v2_cpu_has_cublas. */
GGML_V2_API void ggml_v2_init_cublas_legacy(void);

/* The layout switch: true selects the unshuffled block layouts (and their offload variant), false
 * the legacy ones. False when the library is loaded; read afresh at every use. */
GGML_V2_API extern bool quants_unshuffled;
/* Changes a process-wide setting. Blocks do not record their layout, so the switch must match the
   loaded weights before a graph runs and stay put until it has finished; the wrong value makes
   kernels misread the data. */
GGML_V2_API void SetQuantsUnshuffled(bool unshuffled);
GGML_V2_API bool GetQuantsUnshuffled(void);

/* Row functions of one quantized type: dequantize k values, quantize k values (as the kernels
 * write tensors; as model files are written), quantize an activation row into vec_dot_type
 * blocks, and the dot product of n values against such a row. An empty slot is a null function;
 * vec_dot_type is GGML_V2_TYPE_F32 in empty records. */
typedef void (*ggml_v2_dequantize_row_q_t)(const void * x, float * y, int k);
/* k must be a multiple of the type's block size, since whole blocks are written to y. */
typedef void (*ggml_v2_quantize_row_q_t)(const float * x, void * y, int k);
/* Writes the single sum to s. x is a row of the type itself, y a row in vec_dot_type, which may be
   a different type, so the two cannot be swapped. */
typedef void (*ggml_v2_vec_dot_q_t)(const int n, float * s, const void * x, const void * y);

typedef struct {
    ggml_v2_dequantize_row_q_t dequantize_row;
    /* Used by kernels that write tensors at run time; the reference form is the one for model
       files, and the two need not produce identical blocks. */
    ggml_v2_quantize_row_q_t   quantize_row;
    ggml_v2_quantize_row_q_t   quantize_row_reference;
    /* Prepares the second operand of vec_dot: run it on the float row first, into a buffer sized
       for vec_dot_type blocks. */
    ggml_v2_quantize_row_q_t   quantize_row_dot;
    ggml_v2_vec_dot_q_t        vec_dot;
    /* F32 here does not mean that float rows are accepted; check that vec_dot is not null before
       relying on this field. */
    enum ggml_v2_type          vec_dot_type;
} ggml_v2_quantize_fns;

/* Record i of the unshuffled table, whatever the layout switch says; i >= GGML_V2_TYPE_COUNT is
 * fatal. */
GGML_V2_API ggml_v2_quantize_fns ggml_v2_internal_get_quantize_fn(size_t i);

/* Quantize n floats, in rows of k values, with the reference quantizer of the type, and add one
 * count per stored code to the 16 buckets of hist (which may be null). The functions without a
 * suffix write the unshuffled layout, those with _v2 the legacy one; the layout switch plays no
 * part. They return the bytes of n / (values per block) blocks. */
GGML_V2_API size_t ggml_v2_quantize_q4_0(const float * src, void * dst, int n, int k, int64_t * hist);
/* Counts are added to hist without clearing it, so zero the 16 entries once and pass the same
   array for several tensors to get a combined histogram. */
GGML_V2_API size_t ggml_v2_quantize_q4_1(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q5_0(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q5_1(const float * src, void * dst, int n, int k, int64_t * hist);
/* Eight-bit codes outnumber the 16 buckets, so neighbouring codes share one. */
GGML_V2_API size_t ggml_v2_quantize_q8_0(const float * src, void * dst, int n, int k, int64_t * hist);

/* The output must be read with the layout switch set to false, although writing it does not depend
   on the switch. */
GGML_V2_API size_t ggml_v2_quantize_q4_0_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q4_1_v2(const float * src, void * dst, int n, int k, int64_t * hist);
/* Q4_2 and Q4_3 appear in this family alone; the unshuffled one has no counterpart. */
GGML_V2_API size_t ggml_v2_quantize_q4_2_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q4_3_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q5_0_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q5_1_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q8_0_v2(const float * src, void * dst, int n, int k, int64_t * hist);

/* The n values from value start of src, as one row, into the blocks from block start / (values
 * per block) of dst; start must be a multiple of the block length. Types without a function in
 * the family return 0 and write nothing. */
GGML_V2_API size_t ggml_v2_quantize_chunk(enum ggml_v2_type type, const float * src, void * dst, int start, int n,
                                          int64_t * hist);
/* For a type with 32 values per block, start = 64 writes from block 2 on. Chunks that do not share
   blocks can be quantized by different threads, but each thread then needs its own hist, as counts
   are added to it. Treat a return of 0 as an unsupported type. */
GGML_V2_API size_t ggml_v2_quantize_chunk_v2(enum ggml_v2_type type, const float * src, void * dst, int start, int n,
                                             int64_t * hist);

#ifdef __cplusplus
}
#endif

#endif
