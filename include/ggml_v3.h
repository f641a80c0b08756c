/* lectern tensor library, third generation: contexts, tensors, element types, type traits and the
 * process services (NUMA, clocks, build-feature queries, stack traces) of the v3 runtimes. Its
 * records are laid out like the current library's, under names of their own. */
#ifndef GGML_V3_H
#define GGML_V3_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(LECTERN_BUILD)
/* Exports the declaration from the shared library, so it stays reachable even when the build hides
   symbols by default. Without LECTERN_BUILD the macro expands to nothing and the declaration keeps
   the compiler's default visibility. */
#define GGML_V3_API __attribute__((visibility("default")))
#else
#define GGML_V3_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Granularity in bytes of the payloads in a context's pool: a request for 100 bytes takes 112.
   With 64-bit pointers ggml_v3_object is 32 bytes and ggml_v3_tensor 368, both multiples of 16, so
   payloads placed back to back stay aligned. */
#define GGML_V3_MEM_ALIGN     16
/* Tensors carry four dimensions whatever their rank. Dimensions that are not needed hold 1, so a
   product over ne gives the element count without asking for the rank. */
#define GGML_V3_MAX_DIMS      4
/* Length of the src array of a tensor. The right-to-left expansion order starts at index 9, the
   last slot, so changing this number changes both the tensor layout and that order. */
#define GGML_V3_MAX_SRC       10
/* Contexts that can be alive at the same time in the process. ggml_v3_free gives a slot back, so a
   context that is dropped without it uses up one of the 64 for good. */
#define GGML_V3_MAX_CONTEXTS  64
/* Bytes including the terminating zero, which leaves 63 characters for a name; a longer one is
   cut. */
#define GGML_V3_MAX_NAME      64
/* A size in bytes, not a slot count: op_params holds 64 / 4 = 16 words of 32 bits. */
#define GGML_V3_MAX_OP_PARAMS 64

/* A binary16 bit pattern, not a number. Arithmetic on it works on the integer pattern: 1.0 is
   0x3C00, which reads as 15360. Convert with ggml_v3_fp16_to_fp32 first. */
typedef uint16_t ggml_v3_fp16_t;

/* Element type of a tensor. The values are written out because they are also the type codes stored
   with the tensors of a GGUF file, so renumbering one would make existing files read with the
   wrong block layout. */
enum ggml_v3_type {
    /* Zero is a real type here, so a zero-initialised type field means 32-bit float and cannot
       serve as an "unset" mark. */
    GGML_V3_TYPE_F32     = 0,
    GGML_V3_TYPE_F16     = 1,
    GGML_V3_TYPE_Q4_0    = 2,
    GGML_V3_TYPE_Q4_1    = 3,
    /* 4 and 5 are retired */
    GGML_V3_TYPE_Q5_0    = 6,
    GGML_V3_TYPE_Q5_1    = 7,
    GGML_V3_TYPE_Q8_0    = 8,
    /* Activation format paired with Q4_1 and Q5_1 weights in the dot products.
       ggml_v3_quantize_chunk does not produce it, so it is an intermediate format rather than a
       weight type for model files. */
    GGML_V3_TYPE_Q8_1    = 9,
    /* From here to IQ2_XS the types store blocks of 256 values instead of 32, so a row length has
       to be a multiple of 256: 4096 values make 16 blocks, while 4000 do not divide. */
    GGML_V3_TYPE_Q2_K    = 10,
    GGML_V3_TYPE_Q3_K    = 11,
    GGML_V3_TYPE_Q4_K    = 12,
    GGML_V3_TYPE_Q5_K    = 13,
    GGML_V3_TYPE_Q6_K    = 14,
    GGML_V3_TYPE_Q8_K    = 15,
    GGML_V3_TYPE_IQ2_XXS = 16,
    GGML_V3_TYPE_IQ2_XS  = 17,
    /* Plain integers, one value per block. They hold indices, positions and similar data, and
       ggml_v3_quantize_chunk writes nothing for them. */
    GGML_V3_TYPE_I8      = 18,
    GGML_V3_TYPE_I16     = 19,
    GGML_V3_TYPE_I32     = 20,
    /* One past the highest code, not the number of usable types: 21, although 4 and 5 stand for
       nothing and 19 types remain. A table indexed by type needs 21 entries, and the test type <
       COUNT still lets 4 and 5 through. */
    GGML_V3_TYPE_COUNT   = 21,
};

/* Where a tensor's data lives; only the v3 CUDA code moves a tensor off the CPU. */
enum ggml_v3_backend_type {
    GGML_V3_BACKEND_CPU       = 0,
    /* The data is held whole by one device; extra then leads to the device-side record. */
    GGML_V3_BACKEND_GPU       = 10,
    /* The rows are divided among several devices, in the proportions given to
       ggml_v3_cuda_set_tensor_split, so no single device address covers the tensor. */
    GGML_V3_BACKEND_GPU_SPLIT = 20,
};

/* Weight-type codes of a model file. */
enum ggml_v3_ftype {
    /* Outside the codes a file can carry, for a file whose weight type could not be told. */
    GGML_V3_FTYPE_UNKNOWN              = -1,
    GGML_V3_FTYPE_ALL_F32              = 0,
    GGML_V3_FTYPE_MOSTLY_F16           = 1,
    GGML_V3_FTYPE_MOSTLY_Q4_0          = 2,
    GGML_V3_FTYPE_MOSTLY_Q4_1          = 3,
    /* A code of its own for files that mix Q4_1 with half-precision tensors, so the code alone
       does not tell the type of a particular tensor. */
    GGML_V3_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    /* These are not ggml_v3_type values, and 5 and 6 are left out. Code 8 is Q5_0 here but Q8_0 as
       an element type, and code 15 is IQ2_XXS here but Q8_K there. Go through
       ggml_v3_ftype_to_ggml_v3_type; a cast would pick the wrong block layout. */
    GGML_V3_FTYPE_MOSTLY_Q8_0          = 7,
    GGML_V3_FTYPE_MOSTLY_Q5_0          = 8,
    GGML_V3_FTYPE_MOSTLY_Q5_1          = 9,
    GGML_V3_FTYPE_MOSTLY_Q2_K          = 10,
    GGML_V3_FTYPE_MOSTLY_Q3_K          = 11,
    GGML_V3_FTYPE_MOSTLY_Q4_K          = 12,
    GGML_V3_FTYPE_MOSTLY_Q5_K          = 13,
    GGML_V3_FTYPE_MOSTLY_Q6_K          = 14,
    GGML_V3_FTYPE_MOSTLY_IQ2_XXS       = 15,
    GGML_V3_FTYPE_MOSTLY_IQ2_XS        = 16,
};

/* What a graph node computes. After NONE the numbers follow from the position in the list (ADD is
   2, UNARY is 61), so inserting an entry shifts those behind it; tables indexed by operation, such
   as names and symbols, have to keep the same order. */
enum ggml_v3_op {
    /* Not computed by the graph: the data comes from outside, as with weights and inputs. Being
       zero, it is what a cleared tensor has. */
    GGML_V3_OP_NONE = 0,
    GGML_V3_OP_DUP,
    GGML_V3_OP_ADD,
    /* Adds a single scalar to the elements of the first operand, where ADD takes a tensor whose
       shape repeats into it. */
    GGML_V3_OP_ADD1,
    /* Adds the second operand into a window of the first, given by byte strides and a byte offset.
       SET addresses its window the same way but overwrites instead of adding. */
    GGML_V3_OP_ACC,
    GGML_V3_OP_SUB,
    GGML_V3_OP_MUL,
    GGML_V3_OP_DIV,
    GGML_V3_OP_SQR,
    GGML_V3_OP_SQRT,
    GGML_V3_OP_LOG,
    GGML_V3_OP_SUM,
    GGML_V3_OP_SUM_ROWS,
    GGML_V3_OP_MEAN,
    GGML_V3_OP_ARGMAX,
    GGML_V3_OP_REPEAT,
    GGML_V3_OP_REPEAT_BACK,
    GGML_V3_OP_CONCAT,
    GGML_V3_OP_SILU_BACK,
    GGML_V3_OP_NORM,
    GGML_V3_OP_RMS_NORM,
    GGML_V3_OP_RMS_NORM_BACK,
    GGML_V3_OP_GROUP_NORM,
    GGML_V3_OP_MUL_MAT,
    /* A matrix product that picks its left matrix from several candidates by an index tensor, one
       choice per row of the right operand. */
    GGML_V3_OP_MUL_MAT_ID,
    GGML_V3_OP_OUT_PROD,
    GGML_V3_OP_SCALE,
    GGML_V3_OP_SET,
    GGML_V3_OP_CPY,
    GGML_V3_OP_CONT,
    /* This operation and the next three change shape, strides or start offset and leave the bytes
       where they are. The result shares its source's memory, so writing through one is seen
       through the other. */
    GGML_V3_OP_RESHAPE,
    GGML_V3_OP_VIEW,
    GGML_V3_OP_PERMUTE,
    GGML_V3_OP_TRANSPOSE,
    GGML_V3_OP_GET_ROWS,
    GGML_V3_OP_GET_ROWS_BACK,
    GGML_V3_OP_DIAG,
    GGML_V3_OP_DIAG_MASK_INF,
    GGML_V3_OP_DIAG_MASK_ZERO,
    GGML_V3_OP_SOFT_MAX,
    GGML_V3_OP_SOFT_MAX_BACK,
    GGML_V3_OP_ROPE,
    GGML_V3_OP_ROPE_BACK,
    GGML_V3_OP_ALIBI,
    GGML_V3_OP_CLAMP,
    GGML_V3_OP_CONV_TRANSPOSE_1D,
    GGML_V3_OP_IM2COL,
    GGML_V3_OP_CONV_TRANSPOSE_2D,
    GGML_V3_OP_POOL_1D,
    GGML_V3_OP_POOL_2D,
    GGML_V3_OP_UPSCALE,
    GGML_V3_OP_PAD,
    GGML_V3_OP_ARGSORT,
    GGML_V3_OP_LEAKY_RELU,
    GGML_V3_OP_FLASH_ATTN,
    GGML_V3_OP_FLASH_FF,
    GGML_V3_OP_FLASH_ATTN_BACK,
    GGML_V3_OP_WIN_PART,
    GGML_V3_OP_WIN_UNPART,
    GGML_V3_OP_GET_REL_POS,
    GGML_V3_OP_ADD_REL_POS,
    /* One code for ten element-wise functions; which one is meant stands in op_params, so a switch
       on the operation needs a second switch on ggml_v3_unary_op. */
    GGML_V3_OP_UNARY,
    GGML_V3_OP_MAP_UNARY,
    GGML_V3_OP_MAP_BINARY,
    /* The three custom operations ending in F32 take callbacks without a task index or user data.
       Their counterparts below pass ith, nth and userdata, so those callbacks can divide the work
       among threads. */
    GGML_V3_OP_MAP_CUSTOM1_F32,
    GGML_V3_OP_MAP_CUSTOM2_F32,
    GGML_V3_OP_MAP_CUSTOM3_F32,
    GGML_V3_OP_MAP_CUSTOM1,
    GGML_V3_OP_MAP_CUSTOM2,
    GGML_V3_OP_MAP_CUSTOM3,
    GGML_V3_OP_CROSS_ENTROPY_LOSS,
    GGML_V3_OP_CROSS_ENTROPY_LOSS_BACK,

    /* The number of operations, 72 with NONE. It doubles as the size for tables indexed by
       operation, which have to grow with the list. */
    GGML_V3_OP_COUNT,
};

/* The kind of a GGML_V3_OP_UNARY node, in slot 0 of its op_params. */
enum ggml_v3_unary_op {
    /* The kinds run from 0 to 9 in list order. As the number is stored in the node, reordering the
       list changes the meaning of stored nodes. */
    GGML_V3_UNARY_OP_ABS = 0,
    GGML_V3_UNARY_OP_SGN,
    GGML_V3_UNARY_OP_NEG,
    GGML_V3_UNARY_OP_STEP,
    GGML_V3_UNARY_OP_TANH,
    GGML_V3_UNARY_OP_ELU,
    GGML_V3_UNARY_OP_RELU,
    GGML_V3_UNARY_OP_GELU,
    GGML_V3_UNARY_OP_GELU_QUICK,
    GGML_V3_UNARY_OP_SILU,
};

/* What the payload behind an object header is. One pool mixes all three kinds, so a walk over its
   objects has to check this before treating a payload as a tensor. */
enum ggml_v3_object_type {
    GGML_V3_OBJECT_TENSOR      = 0,
    GGML_V3_OBJECT_GRAPH       = 1,
    /* Scratch memory of a computation, such as ggml_v3_graph_compute_with_ctx takes from its
       context. It stays in the pool until the context is freed, so repeated calls on one context
       use up the pool. */
    GGML_V3_OBJECT_WORK_BUFFER = 2,
};

/* The header before every payload in a context's pool. */
struct ggml_v3_object {
    size_t offs; /* payload offset from the start of the pool */
    size_t size; /* payload bytes, a multiple of 16 */
    /* The object allocated next; NULL ends the chain. The chain therefore follows allocation
       order, and that is the order in which the tensors of a context are listed. */
    struct ggml_v3_object * next;
    enum ggml_v3_object_type type;
    /* Fills the header to 32 bytes with 64-bit pointers (8 + 8 + 8 + 4 + 4), a multiple of
       GGML_V3_MEM_ALIGN, so the payload right after it is aligned too. */
    char padding[4];
};

/* A leaf or node of a graph: shape, strides, the operation with its sources and parameters, and
   the address of the data. For a type with one value per block, element (i0, i1, i2, i3) lies at
   data + i0*nb[0] + i1*nb[1] + i2*nb[2] + i3*nb[3]. A packed 4 x 3 F32 tensor has strides 4, 16,
   48, 48, and its element (1, 2) starts at byte 4 + 32 = 36. */
struct ggml_v3_tensor {
    enum ggml_v3_type         type;
    enum ggml_v3_backend_type backend;
    void * buffer; /* reserved, always NULL */

    int64_t ne[GGML_V3_MAX_DIMS]; /* elements per dimension */
    /* For block types nb[0] is the size of a whole block, and nb[1] counts blocks per row: 64
       values of Q4_0 are two blocks of 18 bytes, so nb[1] is 36. Permuted tensors keep the strides
       but in another order, so nb[0] need not be the smallest. */
    size_t  nb[GGML_V3_MAX_DIMS]; /* stride in bytes per dimension */

    enum ggml_v3_op op;
    /* Sixteen 32-bit words whose meaning depends on the operation. Float parameters are stored by
       their bits, so they must be copied out and not converted from the integer. */
    int32_t op_params[GGML_V3_MAX_OP_PARAMS / sizeof(int32_t)];

    /* Marks a trainable tensor, for which ggml_v3_set_param is the way in. The optimisers look for
       this mark in the forward graph to find what they may change. */
    bool is_param;

    /* The tensor that holds or computes the gradient of this one; NULL when no gradient is wanted. */
    struct ggml_v3_tensor * grad;
    /* The operands, in the order the operation expects. Slots without an operand are NULL, and
       they may lie between used ones, so a walk should test the ten slots and not stop at the
       first NULL. */
    struct ggml_v3_tensor * src[GGML_V3_MAX_SRC];

    /* How often the node ran, with the cycles and microseconds it took, added up over the runs.
       Dividing the sums by this count gives the average, so a count of zero has to be ruled out
       first. */
    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;

    /* For a view, the tensor that owns the memory; NULL for a tensor with data of its own. A view
       of a view refers to the owner directly, with the offsets added: a view at byte 40 of a view
       at byte 64 has view_offs 104. */
    struct ggml_v3_tensor * view_src;
    size_t                  view_offs;

    /* First byte of the first element. NULL in a context with no_alloc until an allocator or the
       caller supplies an address; for a view it equals the owner's data plus view_offs. */
    void * data;

    /* Zero-terminated. Names are for lookup and printing and need not be unique; a search by name
       returns the first match. */
    char name[GGML_V3_MAX_NAME];

    void * extra; /* the v3 CUDA code's per-tensor record */

    /* Brings the record to 368 bytes with 64-bit pointers (360 + 8), a multiple of 16. When a
       field is added or removed, this array has to be adjusted so the size stays a multiple of
       GGML_V3_MEM_ALIGN. */
    char padding[8];
};

/* Opaque here; code outside the library holds pointers and goes through the functions below. */
struct ggml_v3_context;

/* How ggml_v3_init sets up a pool. The size is fixed from then on: the pool does not grow, so it
   must cover the tensors, graphs and work buffers that will be created in it. */
struct ggml_v3_init_params {
    /* With no_alloc, count ggml_v3_tensor_overhead() for a tensor: 1000 tensors need 1000 * 400 =
       400000 bytes with 64-bit pointers. Otherwise the padded data of the tensors comes on top. */
    size_t mem_size;   /* bytes of the pool */
    /* Memory given here stays the caller's: it has to outlive the context and its tensors, and
       ggml_v3_free does not release it. With NULL the context obtains the pool and releases it
       itself. */
    void * mem_buffer; /* caller memory for the pool, or NULL */
    /* Used to describe tensors first and place them later, for instance with
       ggml_v3_allocr_alloc_graph, which fills in the missing addresses. */
    bool   no_alloc;   /* tensors get no data */
};

/* A side buffer for tensor data. While one is set, new tensors keep their records in the pool but
   take their data from here, so intermediate results can be overwritten by resetting the offset. */
struct ggml_v3_scratch {
    /* Bytes already handed out. Setting it back to 0 reuses the buffer from the start and
       overwrites the data of the tensors placed there earlier. */
    size_t offs;
    size_t size;
    void * data; /* NULL: no scratch buffer */
};

/* ---- computation graphs ---- */

#define GGML_V3_DEFAULT_GRAPH_SIZE 2048

/* Visited tensors of a graph: `size` slots, a null slot is free. */
struct ggml_v3_hash_set {
    /* Slot count of an open-addressing table. A search moves on from the slot its hash gives until
       it meets the tensor or a null slot, so the table is made larger than the number of tensors
       it has to take. */
    size_t size;
    struct ggml_v3_tensor ** keys;
};

/* Which source an expansion visits first: src[0] (0) or src[9] (1). */
enum ggml_v3_cgraph_eval_order {
    GGML_V3_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT = 0,
    GGML_V3_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT,
    GGML_V3_CGRAPH_EVAL_ORDER_COUNT,
};

/* Tensors in an order in which the sources of a node come before it. The arrays hold pointers: the
   tensors belong to the context they were created in, and the graph is of use just as long as that
   context lives. */
struct ggml_v3_cgraph {
    /* Must not be exceeded by n_nodes or n_leafs; the arrays have a fixed length and do not grow. */
    int size;    /* capacity of nodes, leafs and grads */
    int n_nodes;
    int n_leafs;

    struct ggml_v3_tensor ** nodes; /* operation nodes, in computation order */
    /* Parallel to nodes: grads[i] belongs to nodes[i]. Code that moves or removes a node has to do
       the same here. */
    struct ggml_v3_tensor ** grads; /* the gradient of each node, or NULL without gradients */
    /* Tensors without an operation: constants and inputs. They are not computed, so their data has
       to be there before the graph runs. */
    struct ggml_v3_tensor ** leafs;

    /* Keeps a tensor reached along several paths from being entered twice. A graph emptied by hand
       must have this table emptied too, or later expansions would skip the tensors;
       ggml_v3_graph_clear does both. */
    struct ggml_v3_hash_set visited_hash_table;

    /* Changes the order among independent sources, and with it which results are alive together
       and how much memory they need. It has to be set before the graph is expanded. */
    enum ggml_v3_cgraph_eval_order order;

    /* Counters for whole runs of the graph, read the same way as those of a tensor. */
    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;
};

/* ---- operation parameters ---- */

/* Precision request of a matrix product (word 0). */
enum ggml_v3_prec {
    /* Leaves the choice of arithmetic to the code that runs the product. */
    GGML_V3_PREC_DEFAULT = 0,
    /* Asks for single-precision accumulation, for products whose intermediate sums would overflow
       or lose too much in half precision. */
    GGML_V3_PREC_F32     = 1,
};

/* Direction of ggml_v3_argsort, which yields positions and leaves the values where they are. */
enum ggml_v3_sort_order {
    GGML_V3_SORT_ASC = 0,
    GGML_V3_SORT_DESC,
};

/* How a pooling window is reduced to one value: its largest element or its mean. */
enum ggml_v3_op_pool {
    GGML_V3_OP_POOL_MAX = 0,
    GGML_V3_OP_POOL_AVG,
    GGML_V3_OP_POOL_COUNT,
};

/* As many tasks as the plan has threads (custom operations). */
#define GGML_V3_N_TASKS_MAX (-1)

/* ---- contexts and tensors ---- */
GGML_V3_API struct ggml_v3_context * ggml_v3_init(struct ggml_v3_init_params params);
/* Gives back the context's slot, and the pool if the context obtained it itself. Pointers to its
   tensors and graphs dangle afterwards, so graphs built in it have to be finished with first. */
GGML_V3_API void   ggml_v3_free(struct ggml_v3_context * ctx);
/* The end of the last object in the pool, headers and padding included. Data placed in a scratch
   buffer is not part of it. */
GGML_V3_API size_t ggml_v3_used_mem(const struct ggml_v3_context * ctx);
/* Installs a new scratch buffer and returns how far the previous one had been filled, or 0 when
   there was none. Tensors created before keep their addresses. Pass a record with data NULL to go
   back to the pool. */
GGML_V3_API size_t ggml_v3_set_scratch(struct ggml_v3_context * ctx, struct ggml_v3_scratch scratch);
GGML_V3_API bool   ggml_v3_get_no_alloc(struct ggml_v3_context * ctx);
/* Affects tensors created from now on and not those already there. Callers that switch it for a
   while should read the old value with ggml_v3_get_no_alloc and restore it. */
GGML_V3_API void   ggml_v3_set_no_alloc(struct ggml_v3_context * ctx, bool no_alloc);
GGML_V3_API void * ggml_v3_get_mem_buffer(const struct ggml_v3_context * ctx);
GGML_V3_API size_t ggml_v3_get_mem_size(const struct ggml_v3_context * ctx);
/* Size in bytes of the largest tensor in the context, found by walking its tensors; 0 for a
   context that has none. */
GGML_V3_API size_t ggml_v3_get_max_tensor_size(const struct ggml_v3_context * ctx);
GGML_V3_API void   ggml_v3_print_object(const struct ggml_v3_object * obj);
GGML_V3_API void   ggml_v3_print_objects(const struct ggml_v3_context * ctx);

/* The general constructor: ne holds n_dims sizes and the remaining dimensions become 1. The data
   is not cleared. For a block type ne[0] must be a multiple of the block size, as a row cannot end
   inside a block. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_new_tensor(struct ggml_v3_context * ctx, enum ggml_v3_type type, int n_dims, const int64_t * ne);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_new_tensor_1d(struct ggml_v3_context * ctx, enum ggml_v3_type type, int64_t ne0);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_new_tensor_2d(struct ggml_v3_context * ctx, enum ggml_v3_type type, int64_t ne0, int64_t ne1);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_new_tensor_3d(struct ggml_v3_context * ctx, enum ggml_v3_type type, int64_t ne0, int64_t ne1, int64_t ne2);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_new_tensor_4d(struct ggml_v3_context * ctx, enum ggml_v3_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
/* A one-element tensor with the value already stored. It needs memory at once, so it takes it from
   the pool even while the context has a scratch buffer or no_alloc set. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_new_i32(struct ggml_v3_context * ctx, int32_t value);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_new_f32(struct ggml_v3_context * ctx, float value);
/* Same type and shape but fresh memory; the contents of src are not copied. For a tensor that
   shares the data use ggml_v3_view_tensor. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_dup_tensor(struct ggml_v3_context * ctx, const struct ggml_v3_tensor * src);
/* A second record over the memory of src, with the same shape and strides. It takes pool space for
   the record alone. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_view_tensor(struct ggml_v3_context * ctx, struct ggml_v3_tensor * src);

/* Starts a walk over the tensors of a context in creation order, skipping graphs and work buffers.
   NULL when there is none; ggml_v3_get_next_tensor continues the walk and ends it with NULL. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_get_first_tensor(const struct ggml_v3_context * ctx);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_get_next_tensor(const struct ggml_v3_context * ctx, struct ggml_v3_tensor * tensor);
/* Compares the name with one tensor after another and returns the first match, or NULL. The cost
   grows with the size of the context, so keep the pointer instead of asking again in a loop. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_get_tensor(struct ggml_v3_context * ctx, const char * name);

/* Writes zero bytes over the whole data and returns the same tensor, so it can wrap a constructor.
   The tensor must have its data already, which rules out one from a no_alloc context that is not
   placed yet. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set_zero(struct ggml_v3_tensor * tensor);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set_i32(struct ggml_v3_tensor * tensor, int32_t value);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set_f32(struct ggml_v3_tensor * tensor, float value);

/* Turns a flat element index into four coordinates, the first running fastest. For sizes 4, 3, 2,
   1 and i = 17: 17 / 12 gives i2 = 1 with 5 left, 5 / 4 gives i1 = 1 with i0 = 1 left, and i3 is
   0. */
GGML_V3_API void    ggml_v3_unravel_index(const struct ggml_v3_tensor * tensor, int64_t i, int64_t * i0, int64_t * i1, int64_t * i2, int64_t * i3);
/* Flat index in element order. A tensor that is not contiguous is reached through
   ggml_v3_unravel_index, so i counts elements and not steps in memory. */
GGML_V3_API int32_t ggml_v3_get_i32_1d(const struct ggml_v3_tensor * tensor, int i);
GGML_V3_API void    ggml_v3_set_i32_1d(const struct ggml_v3_tensor * tensor, int i, int32_t value);
/* Finds the element through the four strides, so it also reads permuted tensors and views
   correctly. Slow for large loops compared with walking a row pointer. */
GGML_V3_API int32_t ggml_v3_get_i32_nd(const struct ggml_v3_tensor * tensor, int i0, int i1, int i2, int i3);
GGML_V3_API void    ggml_v3_set_i32_nd(const struct ggml_v3_tensor * tensor, int i0, int i1, int i2, int i3, int32_t value);
/* The element converted to float. 32-bit integers above 2^24 may lose low bits: 16777217 comes
   back as 16777216. */
GGML_V3_API float   ggml_v3_get_f32_1d(const struct ggml_v3_tensor * tensor, int i);
GGML_V3_API void    ggml_v3_set_f32_1d(const struct ggml_v3_tensor * tensor, int i, float value);
GGML_V3_API float   ggml_v3_get_f32_nd(const struct ggml_v3_tensor * tensor, int i0, int i1, int i2, int i3);
GGML_V3_API void    ggml_v3_set_f32_nd(const struct ggml_v3_tensor * tensor, int i0, int i1, int i2, int i3, float value);

GGML_V3_API void *  ggml_v3_get_data(const struct ggml_v3_tensor * tensor);
/* Meant for F32 tensors. The pointer has no stride information, so indexing it like an array is
   right for contiguous tensors; others need nb. */
GGML_V3_API float * ggml_v3_get_data_f32(const struct ggml_v3_tensor * tensor);

GGML_V3_API const char *            ggml_v3_get_name(const struct ggml_v3_tensor * tensor);
/* Stores up to 63 characters and a terminator in the record and returns the tensor, so calls can
   be chained. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set_name(struct ggml_v3_tensor * tensor, const char * name);
/* Like ggml_v3_set_name with a printf pattern. The attribute lets the compiler check the
   arguments: the pattern is parameter 2 and its values start at 3. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_format_name(struct ggml_v3_tensor * tensor, const char * fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* Reads the function from op_params, so it applies to nodes whose operation is GGML_V3_OP_UNARY;
   for other nodes that word means something else. */
GGML_V3_API enum ggml_v3_unary_op ggml_v3_get_unary_op(const struct ggml_v3_tensor * tensor);
/* The name to show for a node. For a unary node it is the function, such as the name of the RELU
   kind, since the operation name would be the same for all ten. */
GGML_V3_API const char *          ggml_v3_op_desc(const struct ggml_v3_tensor * tensor);

/* ---- element types and their traits ---- */
typedef void (*ggml_v3_to_float_t)(const void * x, float * y, int k);
/* Float row to a row of another type. k is the number of values, not bytes, and has to be a
   multiple of the block size of the target type. */
typedef void (*ggml_v3_from_float_t)(const float * x, void * y, int k);
/* Dot product of n values into *s: x is a row of the weight type and y one of its vec_dot_type.
   The two formats often differ, so passing two rows of the same weight type reads y wrongly. */
typedef void (*ggml_v3_vec_dot_t)(int n, float * s, const void * x, const void * y);

/* What generic code needs to know about an element type. A matrix product with Q4_1 weights, for
   example, looks up vec_dot_type (Q8_1), converts the float rows with the from_float of that type,
   and then calls the vec_dot of Q4_1. */
typedef struct {
    const char *         type_name;
    /* Values per block: 1 for plain types, 32 or 256 for the quantized ones. It divides, so a type
       without an entry must not reach a size computation. */
    int                  blck_size;
    /* Bytes of a block, not of a value: 18 for Q4_0, a 2-byte scale and 32 codes of 4 bits. */
    size_t               type_size;
    bool                 is_quantized;
    /* NULL where the type has no such conversion, so test the pointer before calling; the same
       holds for the other function fields. */
    ggml_v3_to_float_t   to_float;
    ggml_v3_from_float_t from_float;
    /* The quantizer for weights. For the types whose from_float runs the same code the results
       agree, but the 8-bit activation quantizers round the scaled values to even, so the two can
       differ in a code. */
    ggml_v3_from_float_t from_float_reference;
    ggml_v3_vec_dot_t    vec_dot;
    /* The format the second operand of vec_dot has to be in. It is what an operand is converted to
       before the product, and it decides how large the work buffer for converted rows must be. */
    enum ggml_v3_type    vec_dot_type;
} ggml_v3_type_traits_t;

/* Returns a copy, so changing it does not alter the table. The type must be a valid code, as it
   serves as an index. */
GGML_V3_API ggml_v3_type_traits_t ggml_v3_internal_get_type_traits(enum ggml_v3_type type);

GGML_V3_API int          ggml_v3_blck_size(enum ggml_v3_type type);
GGML_V3_API size_t       ggml_v3_type_size(enum ggml_v3_type type);
/* Average bytes per value, type_size / blck_size: 18 / 32 = 0.5625 for Q4_0. As a floating-point
   value it suits estimates; use ggml_v3_row_size for exact sizes. */
GGML_V3_API double       ggml_v3_type_sizef(enum ggml_v3_type type);
/* Bytes of ne values, type_size * ne / blck_size. For 4096 values of Q4_0 that is 18 * 4096 / 32 =
   2304. ne has to be a multiple of the block size, otherwise the last part block would be lost in
   the division. */
GGML_V3_API size_t       ggml_v3_row_size(enum ggml_v3_type type, int64_t ne);
GGML_V3_API const char * ggml_v3_type_name(enum ggml_v3_type type);
GGML_V3_API bool         ggml_v3_is_quantized(enum ggml_v3_type type);
/* Maps a file's weight-type code to the element type of its main tensors. Codes without a single
   type, such as UNKNOWN, have no answer here and must be handled before. */
GGML_V3_API enum ggml_v3_type ggml_v3_ftype_to_ggml_v3_type(enum ggml_v3_ftype ftype);

GGML_V3_API const char * ggml_v3_op_name(enum ggml_v3_op op);
GGML_V3_API const char * ggml_v3_op_symbol(enum ggml_v3_op op);
GGML_V3_API const char * ggml_v3_unary_op_name(enum ggml_v3_unary_op op);

/* ---- tensor queries ---- */
GGML_V3_API int64_t ggml_v3_nelements(const struct ggml_v3_tensor * tensor);
/* Number of rows, ne[1] * ne[2] * ne[3]. Work is commonly divided among threads by this count. */
GGML_V3_API int64_t ggml_v3_nrows(const struct ggml_v3_tensor * tensor);
/* Distance from the first byte to the end of the last element, worked out from the strides. For a
   view with gaps this spans the gaps, so it can be more than the elements take: two rows of 3
   floats with stride 32 give 32 + 12 = 44 bytes, not 24. */
GGML_V3_API size_t  ggml_v3_nbytes(const struct ggml_v3_tensor * tensor);
/* ggml_v3_nbytes rounded up to GGML_V3_MEM_ALIGN: 44 becomes 48. */
GGML_V3_API size_t  ggml_v3_nbytes_pad(const struct ggml_v3_tensor * tensor);
GGML_V3_API size_t  ggml_v3_element_size(const struct ggml_v3_tensor * tensor);
/* Position of the last dimension larger than 1, and at least 1. Sizes 1, 1, 3, 1 give 3, and 5, 1,
   1, 1 gives 1. A matrix with a single row counts as one-dimensional, as the rank asked for at
   creation is not kept. */
GGML_V3_API int     ggml_v3_n_dims(const struct ggml_v3_tensor * tensor);
GGML_V3_API bool    ggml_v3_is_scalar(const struct ggml_v3_tensor * tensor);
/* The shape tests nest: a scalar is also a vector, a vector also a matrix, and a matrix also 3d.
   To single out true matrices, test the smaller shapes first or use ggml_v3_n_dims. */
GGML_V3_API bool    ggml_v3_is_vector(const struct ggml_v3_tensor * tensor);
GGML_V3_API bool    ggml_v3_is_matrix(const struct ggml_v3_tensor * tensor);
GGML_V3_API bool    ggml_v3_is_3d(const struct ggml_v3_tensor * tensor);
/* Whether the elements lie packed in the usual order, so the data can be treated as one block.
   Reshaping and copying with a single memcpy depend on it. */
GGML_V3_API bool    ggml_v3_is_contiguous(const struct ggml_v3_tensor * tensor);
/* True when nb[0] > nb[1], that is, when neighbours within a row lie further apart than the rows
   do. */
GGML_V3_API bool    ggml_v3_is_transposed(const struct ggml_v3_tensor * tensor);
/* True when the strides do not rise from one dimension to the next. A view with gaps between rows
   is not permuted, yet not contiguous either. */
GGML_V3_API bool    ggml_v3_is_permuted(const struct ggml_v3_tensor * tensor);
GGML_V3_API bool    ggml_v3_are_same_shape(const struct ggml_v3_tensor * t0, const struct ggml_v3_tensor * t1);
/* Pool bytes for one tensor without its data: the object header and the record, 32 + 368 = 400
   with 64-bit pointers. Multiply by the number of tensors to size a no_alloc context. */
GGML_V3_API size_t  ggml_v3_tensor_overhead(void);

/* ---- operand predicates, trainable parameters ---- */
GGML_V3_API bool ggml_v3_can_repeat(const struct ggml_v3_tensor * t0, const struct ggml_v3_tensor * t1);
/* Like ggml_v3_can_repeat, but the first dimension must be equal, so whole rows are repeated and a
   kernel can use one row of t0 as it is. */
GGML_V3_API bool ggml_v3_can_repeat_rows(const struct ggml_v3_tensor * t0, const struct ggml_v3_tensor * t1);
/* Packed within rows and across the higher dimensions, with room allowed between one row and the
   next. */
GGML_V3_API bool ggml_v3_is_padded_1d(const struct ggml_v3_tensor * t);
/* The first dimensions must be equal, since rows of t0 are multiplied with rows of t1, and the two
   outer sizes of t1 must be multiples of those of t0. Sizes {64, 10} and {64, 3} fit; {10, 64} and
   {64, 3} do not. */
GGML_V3_API bool ggml_v3_can_mul_mat(const struct ggml_v3_tensor * t0, const struct ggml_v3_tensor * t1);
/* The counterpart for ggml_v3_out_prod: here the second dimensions must agree, as the product sums
   over it. */
GGML_V3_API bool ggml_v3_can_out_prod(const struct ggml_v3_tensor * t0, const struct ggml_v3_tensor * t1);

/* Marks the tensor as trainable and creates its gradient tensor in ctx. Call it before building
   the forward graph: constructors look at the gradients of their operands to decide whether the
   result needs one. */
GGML_V3_API void ggml_v3_set_param(struct ggml_v3_context * ctx, struct ggml_v3_tensor * tensor);

/* ---- operation constructors ---- */
/* element-wise */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_dup(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
/* The _inplace constructors return a node that is a view of a, so running the graph overwrites a.
   Use them when nothing later reads the old values; a node that does would see the new ones,
   depending on the order of execution. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_dup_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
/* Builds a node; nothing is added until the graph runs, which holds for the constructors below
   too. b is repeated to the shape of a: with a of {4, 6} and b of {4, 1}, b is added to the six
   rows. The result has the shape of a, so the operands cannot be swapped freely. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_add(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_add_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
/* An addition whose result has the given type instead of that of a, for instance to add to a
   quantized tensor and keep the sum in floating point. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_add_cast(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b, enum ggml_v3_type type);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_add1(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_add1_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
/* Result has the shape of a, with b added into the window described by nb1, nb2, nb3 and offset,
   all in bytes. The window must lie inside a; its first stride is the element size. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_acc(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                       size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_acc_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                               size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sub(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sub_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_mul(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_mul_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_div(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_div_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sqr(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sqr_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sqrt(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sqrt_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_log(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_log_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
/* The factor is a plain float kept in op_params, so a graph has to be rebuilt, or the parameter
   changed, to use another one. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_scale(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, float s);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_scale_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, float s);
/* The general form of the named functions that follow, which differ in the ggml_v3_unary_op they
   store. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_unary(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, enum ggml_v3_unary_op op);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_unary_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, enum ggml_v3_unary_op op);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_abs(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_abs_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sgn(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sgn_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_neg(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_neg_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_step(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_step_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_tanh(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_tanh_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_elu(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_elu_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_relu(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_relu_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_gelu(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_gelu_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_gelu_quick(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_gelu_quick_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_silu(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_silu_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
/* Has a parameter, the slope for negative inputs, and therefore an operation of its own instead of
   a unary kind. With slope 0.1, -2 becomes -0.2 and 3 stays 3. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_leaky_relu(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, float negative_slope, bool inplace);
/* A step of the backward pass: a is the input of the forward function and b the gradient that
   arrives at its output. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_silu_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);

/* reductions, repetition, joining */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sum(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
/* Collapses the first dimension alone: {4, 3} becomes {1, 3}, one total per row, where ggml_v3_sum
   gives a single value. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sum_rows(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_mean(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
/* Returns I32 positions within the rows, not the largest values themselves. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_argmax(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
/* b supplies the target shape and its values are not used. The sizes of b must be multiples of
   those of a, as ggml_v3_can_repeat tests. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_repeat(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
/* The reverse of ggml_v3_repeat: copies that came from one element are added up into the smaller
   shape of b, which is what the gradient of a repeat needs. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_repeat_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
/* Joins along the third dimension: {8, 8, 3} and {8, 8, 5} give {8, 8, 8}. The other sizes have to
   agree. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_concat(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);

/* copies, layout, views */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_cpy(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
/* A packed copy of a. It is the usual step between a permutation and a reshape, since reshaping
   needs contiguous data. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_cont(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_cont_1d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_cont_2d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0, int64_t ne1);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_cont_3d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_cont_4d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
/* Gives a the shape of b without moving data. a has to be contiguous and the element counts equal;
   the data of b is not used. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_reshape(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_reshape_1d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_reshape_2d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0, int64_t ne1);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_reshape_3d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_reshape_4d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
/* ne0 counts elements but offset counts bytes: skipping the first 10 floats takes an offset of 40. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_view_1d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0, size_t offset);
/* nb1 is the distance in bytes between rows, normally the nb[1] of a. In an F32 matrix with rows
   of 8, the window of 3 columns and 2 rows starting at column 2 of row 1 has nb1 = 32 and offset =
   32 + 2 * 4 = 40. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_view_2d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0, int64_t ne1,
                                           size_t nb1, size_t offset);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_view_3d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2,
                                           size_t nb1, size_t nb2, size_t offset);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_view_4d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2,
                                           int64_t ne3, size_t nb1, size_t nb2, size_t nb3, size_t offset);
/* axis0 says where the first dimension of a goes, not where the first of the result comes from.
   Sizes {4, 3, 2, 1} with axes 1, 2, 0, 3 become {2, 4, 3, 1}. The four axes must be a
   rearrangement of 0 to 3. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_permute(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int axis0, int axis1, int axis2, int axis3);
/* Swaps the first two dimensions by swapping sizes and strides. The result is not contiguous in
   general; put ggml_v3_cont behind it where packed data is needed. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_transpose(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
/* Picks the rows of a named by the I32 indices in b. Rows of a quantized a come out as floats,
   which is how token embeddings are looked up. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_get_rows(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_get_rows_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b, struct ggml_v3_tensor * c);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_diag(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
/* Sets entries to minus infinity where the column is greater than n_past + row, so a following
   softmax gives them zero weight. With n_past = 2, row 0 keeps columns 0 to 2 and row 1 keeps 0 to
   3. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_diag_mask_inf(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int n_past);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_diag_mask_inf_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int n_past);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_diag_mask_zero(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int n_past);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_diag_mask_zero_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int n_past);
/* As ggml_v3_acc, but the window of a is replaced by b instead of added to. The part outside the
   window is carried over from a. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                       size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                               size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set_1d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b, size_t offset);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set_1d_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b, size_t offset);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set_2d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b, size_t nb1, size_t offset);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set_2d_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b, size_t nb1, size_t offset);

/* normalisation */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_norm(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, float eps);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_norm_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, float eps);
/* Divides a row by the root of its mean square without subtracting the mean. For 3 and 4 the mean
   square is 12.5, so both are divided by about 3.54. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_rms_norm(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, float eps);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_rms_norm_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, float eps);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_rms_norm_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b, float eps);
/* Splits the third dimension into n_groups and normalises within a group, so values of different
   channels in one group share a mean and variance. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_group_norm(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int n_groups);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_group_norm_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int n_groups);

/* matrix products */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_mul_mat(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
/* Writes the request into the parameters of an existing product node, so call it on the result of
   ggml_v3_mul_mat and before the graph runs. */
GGML_V3_API void ggml_v3_mul_mat_set_prec(struct ggml_v3_tensor * a, enum ggml_v3_prec prec);
/* ids holds matrix numbers and id selects which of its entries per row is used. The candidates are
   stored as sources next to ids and b, so with ten source slots n_as can be at most 8. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_mul_mat_id(struct ggml_v3_context * ctx, struct ggml_v3_tensor * const as[], int n_as,
                                              struct ggml_v3_tensor * ids, int id, struct ggml_v3_tensor * b);
/* Sums over the second dimension: a of {4, 6} and b of {5, 6} give {4, 5}. The backward pass of a
   matrix product uses it. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_out_prod(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);

/* softmax */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_soft_max(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_soft_max_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
/* Computes the softmax of a * scale + mask in one node, which saves the intermediate results. mask
   may be NULL; entries of minus infinity in it exclude a position. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_soft_max_ext(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * mask, float scale);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_soft_max_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_soft_max_back_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);

/* rotary position embedding, ALiBi, clamp */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_rope(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                        int n_dims, int mode, int n_ctx);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_rope_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                                int n_dims, int mode, int n_ctx);
/* The full set of parameters; the shorter forms use defaults for the rest. freq_base and
   freq_scale set the rotation speed, and the ext, attn and beta values shape the YaRN correction,
   whose range ggml_v3_rope_yarn_corr_dims computes. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_rope_custom(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                               int n_dims, int mode, int n_ctx, int n_orig_ctx, float freq_base,
                                               float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                               float beta_slow);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_rope_custom_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                                       int n_dims, int mode, int n_ctx, int n_orig_ctx, float freq_base,
                                                       float freq_scale, float ext_factor, float attn_factor,
                                                       float beta_fast, float beta_slow);
/* The YaRN correction range [dims[0], dims[1]] of the rotated dimensions: where beta_fast and
 * beta_slow rotations fit into n_orig_ctx, floored and ceiled, clamped to [0, n_dims - 1]. */
GGML_V3_API void ggml_v3_rope_yarn_corr_dims(int n_dims, int n_orig_ctx, float freq_base, float beta_fast, float beta_slow,
                                             float dims[2]);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_rope_xpos_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                                     int n_dims, float base, bool down);
/* Undoes the rotation for the gradient. It has to be given the same parameters as the forward
   node, otherwise the angles do not match. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_rope_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                             int n_dims, int mode, int n_ctx, int n_orig_ctx, float freq_base,
                                             float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                             float beta_slow, float xpos_base, bool xpos_down);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_alibi(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int n_past, int n_head, float bias_max);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_clamp(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, float min, float max);

/* convolution, pooling, resampling */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_im2col(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                          int s0, int s1, int p0, int p1, int d0, int d1, bool is_2D);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_conv_1d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                           int s0, int p0, int d0);
/* Padding of half the kernel length, so with stride 1 and an odd kernel the length is kept. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_conv_1d_ph(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b, int s, int d);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_conv_2d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                           int s0, int s1, int p0, int p1, int d0, int d1);
/* Stride equal to the kernel size and no padding: the patches touch without overlapping, so a 224
   x 224 image with a 16 x 16 kernel gives 14 x 14. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_conv_2d_sk_p0(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
/* Stride 1 and half-kernel padding, which keeps the image size for odd kernels. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_conv_2d_s1_ph(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
/* The inverse in shape of a convolution: the output is longer than the input, (in - 1) * stride +
   kernel without padding. 10 inputs with kernel 4 and stride 2 give 22. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_conv_transpose_1d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                                     int s0, int p0, int d0);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_conv_transpose_2d_p0(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b, int stride);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_pool_1d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, enum ggml_v3_op_pool op,
                                           int k0, int s0, int p0);
/* An axis yields (in + 2*pad - kernel) / stride + 1 values. The paddings are floats here, unlike
   in ggml_v3_pool_1d, so a half value can stand for padding one side. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_pool_2d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, enum ggml_v3_op_pool op,
                                           int k0, int k1, int s0, int s1, float p0, float p1);
/* The four numbers are added at the end of the dimensions and filled with zeros; {5, 4} with 3 and
   0 becomes {8, 4}. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_pad(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int p0, int p1, int p2, int p3);
/* Repeats values in the first two dimensions: a factor of 2 turns one element into a 2 x 2 square. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_upscale(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int scale_factor);

/* sorting */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_argsort(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, enum ggml_v3_sort_order order);
/* Positions of the k largest values of a row, made by a descending argsort and a view of its first
   k entries. k must not exceed the row length. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_top_k(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int k);

/* fused attention and feed-forward */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_flash_attn(struct ggml_v3_context * ctx, struct ggml_v3_tensor * q, struct ggml_v3_tensor * k,
                                              struct ggml_v3_tensor * v, bool masked);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_flash_attn_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * q, struct ggml_v3_tensor * k,
                                                   struct ggml_v3_tensor * v, struct ggml_v3_tensor * d, bool masked);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_flash_ff(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b0,
                                            struct ggml_v3_tensor * b1, struct ggml_v3_tensor * c0, struct ggml_v3_tensor * c1);

/* windows and relative positions */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_win_part(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int w);
/* Puts the windows back together and drops the padding; w0 and h0 are the sizes before
   ggml_v3_win_part, which the windows alone do not tell. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_win_unpart(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int w0, int h0, int w);
/* Expands a table of relative offsets. qh and kh positions have 2 * max(qh, kh) - 1 distinct
   distances, so sizes of 14 need a table of 27 entries. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_get_rel_pos(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int qh, int kh);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_add_rel_pos(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * pw, struct ggml_v3_tensor * ph);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_add_rel_pos_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * pw, struct ggml_v3_tensor * ph);

/* caller-supplied functions */
typedef void (*ggml_v3_unary_op_f32_t)(const int, float *, const float *);
/* Row callbacks: the count, the destination and then the source rows. They see one row at a time
   and no shape. */
typedef void (*ggml_v3_binary_op_f32_t)(const int, float *, const float *, const float *);
typedef void (*ggml_v3_custom1_op_f32_t)(struct ggml_v3_tensor *, const struct ggml_v3_tensor *);
typedef void (*ggml_v3_custom2_op_f32_t)(struct ggml_v3_tensor *, const struct ggml_v3_tensor *, const struct ggml_v3_tensor *);
typedef void (*ggml_v3_custom3_op_f32_t)(struct ggml_v3_tensor *, const struct ggml_v3_tensor *, const struct ggml_v3_tensor *,
                                      const struct ggml_v3_tensor *);
/* Called by several tasks at once, with ith from 0 to nth - 1. The callback has to write just its
   own share of dst; for 10 rows and nth = 4, shares of 3 rows leave the last task one. */
typedef void (*ggml_v3_custom1_op_t)(struct ggml_v3_tensor * dst, const struct ggml_v3_tensor * a, int ith, int nth, void * userdata);
typedef void (*ggml_v3_custom2_op_t)(struct ggml_v3_tensor * dst, const struct ggml_v3_tensor * a, const struct ggml_v3_tensor * b,
                                  int ith, int nth, void * userdata);
typedef void (*ggml_v3_custom3_op_t)(struct ggml_v3_tensor * dst, const struct ggml_v3_tensor * a, const struct ggml_v3_tensor * b,
                                  const struct ggml_v3_tensor * c, int ith, int nth, void * userdata);

/* The graph keeps the function pointer and calls it when it runs, so the function must still be
   loaded then. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_unary_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, ggml_v3_unary_op_f32_t fun);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_unary_inplace_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, ggml_v3_unary_op_f32_t fun);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_binary_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b, ggml_v3_binary_op_f32_t fun);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_binary_inplace_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b, ggml_v3_binary_op_f32_t fun);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom1_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, ggml_v3_custom1_op_f32_t fun);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom1_inplace_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, ggml_v3_custom1_op_f32_t fun);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom2_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b, ggml_v3_custom2_op_f32_t fun);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom2_inplace_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b, ggml_v3_custom2_op_f32_t fun);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom3_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                                   struct ggml_v3_tensor * c, ggml_v3_custom3_op_f32_t fun);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom3_inplace_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                                           struct ggml_v3_tensor * c, ggml_v3_custom3_op_f32_t fun);
/* n_tasks caps the number of tasks, or is GGML_V3_N_TASKS_MAX for as many as the plan has.
   userdata is handed on as it is and has to stay valid until the graph has run. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom1(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, ggml_v3_custom1_op_t fun,
                                               int n_tasks, void * userdata);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom1_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, ggml_v3_custom1_op_t fun,
                                                       int n_tasks, void * userdata);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom2(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                               ggml_v3_custom2_op_t fun, int n_tasks, void * userdata);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom2_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                                       ggml_v3_custom2_op_t fun, int n_tasks, void * userdata);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom3(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                               struct ggml_v3_tensor * c, ggml_v3_custom3_op_t fun, int n_tasks, void * userdata);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom3_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                                       struct ggml_v3_tensor * c, ggml_v3_custom3_op_t fun, int n_tasks, void * userdata);

/* loss */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_cross_entropy_loss(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
/* The gradient of the loss: a and b are the operands of the forward node and c the gradient that
   arrives at it. */
GGML_V3_API struct ggml_v3_tensor * ggml_v3_cross_entropy_loss_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                                           struct ggml_v3_tensor * c);


/* ---- graphs ---- */
GGML_V3_API size_t ggml_v3_graph_overhead(void);
/* Pool bytes of a graph for `size` nodes, with its header, pointer arrays and hash table.
   Gradients need one more array, so pass the same flag as to ggml_v3_new_graph_custom. */
GGML_V3_API size_t ggml_v3_graph_overhead_custom(size_t size, bool grads);
/* A graph for GGML_V3_DEFAULT_GRAPH_SIZE nodes without gradient slots; use the custom form for
   training or larger graphs. */
GGML_V3_API struct ggml_v3_cgraph * ggml_v3_new_graph(struct ggml_v3_context * ctx);
GGML_V3_API struct ggml_v3_cgraph * ggml_v3_new_graph_custom(struct ggml_v3_context * ctx, size_t size, bool grads);
GGML_V3_API struct ggml_v3_cgraph * ggml_v3_graph_dup(struct ggml_v3_context * ctx, struct ggml_v3_cgraph * cgraph);
/* A graph record for the nodes i0 up to but not including i1, returned by value. It shares the
   arrays of cgraph, so it must not outlive it and is not meant to be expanded. */
GGML_V3_API struct ggml_v3_cgraph   ggml_v3_graph_view(struct ggml_v3_cgraph * cgraph, int i0, int i1);
/* Copies the pointers and not the tensors, so both graphs refer to the same nodes. dst must have
   room for the nodes and leafs of src. */
GGML_V3_API void ggml_v3_graph_cpy(struct ggml_v3_cgraph * src, struct ggml_v3_cgraph * dst);
/* Sets the gradients to zero and leaves the nodes in place, as a new backward pass accumulates
   into them. To empty the graph use ggml_v3_graph_clear. */
GGML_V3_API void ggml_v3_graph_reset(struct ggml_v3_cgraph * cgraph);
GGML_V3_API void ggml_v3_graph_clear(struct ggml_v3_cgraph * cgraph);
/* Adds the tensor and what it depends on, sources first, skipping what the graph already has. It
   can be called for several results; shared parts are entered once. */
GGML_V3_API void ggml_v3_build_forward_expand(struct ggml_v3_cgraph * cgraph, struct ggml_v3_tensor * tensor);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_graph_get_tensor(struct ggml_v3_cgraph * cgraph, const char * name);

/* ---- planning and threaded execution ---- */
#define GGML_V3_DEFAULT_N_THREADS 4

/* Return values of ggml_v3_graph_compute. After an abort some nodes have new data and others old,
   so the results must not be used. */
enum {
    GGML_V3_EXIT_SUCCESS = 0,
    GGML_V3_EXIT_ABORTED = 1,
};

/* The plan of one computation: the work buffer it needs (the caller supplies work_data), the
 * threads, and a callback asked between nodes whether to stop. */
struct ggml_v3_cplan {
    /* Zero when no node needs extra memory; otherwise work_data must point to at least this many
       bytes before the graph runs. */
    size_t    work_size;
    uint8_t * work_data;
    int n_threads;
    /* May be NULL, which means the computation is not interrupted. Returning true stops it before
       the next node; abort_callback_data is passed as the argument. */
    bool (*abort_callback)(void * data);
    void * abort_callback_data;
};

/* n_threads <= 0 plans for GGML_V3_DEFAULT_N_THREADS. */
GGML_V3_API struct ggml_v3_cplan ggml_v3_graph_plan(const struct ggml_v3_cgraph * cgraph, int n_threads);
/* GGML_V3_EXIT_SUCCESS, or GGML_V3_EXIT_ABORTED when the callback asked to stop. */
GGML_V3_API int  ggml_v3_graph_compute(struct ggml_v3_cgraph * cgraph, struct ggml_v3_cplan * cplan);
/* Plans, takes the work buffer from ctx and computes. */
GGML_V3_API void ggml_v3_graph_compute_with_ctx(struct ggml_v3_context * ctx, struct ggml_v3_cgraph * cgraph, int n_threads);




/* ---- half precision ---- */
/* Entry h is the exact value of the binary16 pattern h; filled by the first ggml_v3_init. */
GGML_V3_API extern float ggml_v3_table_f32_f16[1 << 16];
/* Exact, since a 32-bit float can represent the binary16 values: 0x3C00 gives 1.0 and 0xC000 gives
   -2.0. */
GGML_V3_API float          ggml_v3_fp16_to_fp32(ggml_v3_fp16_t x);
/* Loses precision beyond 11 significant bits: 2049 lies halfway between 2048 and 2050 and becomes
   2048. The largest finite value is 65504, and from 65520 on the result is infinity. */
GGML_V3_API ggml_v3_fp16_t ggml_v3_fp32_to_fp16(float x);
/* Rows of n values: exact widening, and rounding to nearest with ties to even (overflow becomes
 * infinity). n = 0 touches nothing. */
GGML_V3_API void ggml_v3_fp16_to_fp32_row(const ggml_v3_fp16_t * x, float * y, int n);
/* The count is in values; y needs 2 * n bytes and x 4 * n. */
GGML_V3_API void ggml_v3_fp32_to_fp16_row(const float * x, ggml_v3_fp16_t * y, int n);

/* ---- importance-matrix collection: the matrix products report their operands here ---- */
typedef void (*ggml_v3_collect_imatrix_t)(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1);
/* NULL while nothing is being collected. It is one pointer for the whole process, so two
   collections cannot run side by side. */
GGML_V3_API extern ggml_v3_collect_imatrix_t g_imatrix_collect_v3;
/* Installs the function that is shown the operands; NULL ends the collection. Change it between
   computations, as running threads read the pointer. */
GGML_V3_API void ggml_v3_set_imatrix_collection(ggml_v3_collect_imatrix_t imatrix_collect);

/* ---- quantization of weights for model files ---- */
/* n floats (n a multiple of the block size, k a positive multiple of it dividing n) quantized k
 * at a time with the reference quantizer of the type. The 32-value types add the bucket of each
 * code to hist (16 counters, added to, never cleared; NULL skips the counting): the 4-bit code
 * itself, half a 5-bit code, or a q8_0 code / 16 + 8. Returns the bytes written. */
GGML_V3_API size_t ggml_v3_quantize_q4_0(const float * src, void * dst, int n, int k, int64_t * hist);
/* Counts the 4-bit code itself. With n = 4096 and k = 1024 four rows are quantized, and the
   counters grow by 4096 in total. */
GGML_V3_API size_t ggml_v3_quantize_q4_1(const float * src, void * dst, int n, int k, int64_t * hist);
/* Codes run from 0 to 31 and two share a bucket: 30 and 31 both count in bucket 15. */
GGML_V3_API size_t ggml_v3_quantize_q5_0(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_q5_1(const float * src, void * dst, int n, int k, int64_t * hist);
/* Signed codes are shifted into 0 to 15 with division toward zero: 127 / 16 + 8 = 15, 0 gives 8,
   and -127 gives 1. Codes from -15 to 15 fall into bucket 8, which is therefore wider than the
   others. */
GGML_V3_API size_t ggml_v3_quantize_q8_0(const float * src, void * dst, int n, int k, int64_t * hist);
/* The first of the 256-value types: n and k are multiples of 256, so n = 1024 with k = 512 makes
   two rows of two blocks. The counters in hist belong to the 32-value types. */
GGML_V3_API size_t ggml_v3_quantize_q2_K(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_q3_K(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_q4_K(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_q5_K(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_q6_K(const float * src, void * dst, int n, int k, int64_t * hist);
/* There is no iq2 quantizer in this library: these write nothing and return 0. */
GGML_V3_API size_t ggml_v3_quantize_iq2_xxs(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_iq2_xs(const float * src, void * dst, int n, int k, int64_t * hist);
/* Quantizes src[start ... start + n - 1] as one row into its place in dst (the data of a whole
 * tensor of the type); start must lie on a block boundary. Returns the bytes written: 0, with
 * nothing written, for a type without a quantizer (q8_1, q8_K, iq2, integers, unknown values).
 * Several threads may quantize disjoint spans of one tensor at the same time. */
GGML_V3_API size_t ggml_v3_quantize_chunk(enum ggml_v3_type type, const float * src, void * dst, int start, int n,
                                          int64_t * hist);

/* ---- graph files and drawings ---- */
#define GGML_V3_FILE_MAGIC   0x67676d6c /* "ggml" */
/* Stored after the magic so a reader can refuse a layout it does not know; raise it when the
   layout changes. */
#define GGML_V3_FILE_VERSION 1

/* Writes the graph with its leafs' data to fname and a listing to standard output. A graph that
 * refers to a tensor outside itself is refused before anything is written. */
GGML_V3_API void ggml_v3_graph_export(const struct ggml_v3_cgraph * cgraph, const char * fname);
/* Rebuilds an exported graph: leaf data lives in *ctx_data, nodes in *ctx_eval (both handed out,
 * also on failure, for the caller to free). NULL with a message on a bad or damaged file. */
GGML_V3_API struct ggml_v3_cgraph * ggml_v3_graph_import(const char * fname, struct ggml_v3_context ** ctx_data,
                                                         struct ggml_v3_context ** ctx_eval);
/* A listing for people, on standard output, with the nodes and their timing counters. The times
   are meaningful after the graph has run. */
GGML_V3_API void ggml_v3_graph_print(const struct ggml_v3_cgraph * cgraph);
/* Graphviz description of gb; gf, when given, tells which gradient nodes belong to the forward
 * pass. A file that cannot be written is reported and skipped. */
GGML_V3_API void ggml_v3_graph_dump_dot(const struct ggml_v3_cgraph * gb, const struct ggml_v3_cgraph * gf,
                                        const char * filename);

/* ---- automatic differentiation ---- */
/* Appends to gb the nodes computing the gradient of gf's result with respect to every parameter;
 * keep gives gf's nodes fresh gradient placeholders first. gf needs gradient slots. */
GGML_V3_API void ggml_v3_build_backward_expand(struct ggml_v3_context * ctx, struct ggml_v3_cgraph * gf,
                                               struct ggml_v3_cgraph * gb, bool keep);
/* The same gradients, with forward values recomputed from the checkpoints instead of kept. */
GGML_V3_API void ggml_v3_build_backward_gradient_checkpointing(struct ggml_v3_context * ctx,
                                                               struct ggml_v3_cgraph * gf, struct ggml_v3_cgraph * gb,
                                                               struct ggml_v3_cgraph * gb_tmp,
                                                               struct ggml_v3_tensor ** checkpoints, int n_checkpoints);

/* ---- optimisers ---- */
#define GGML_V3_MAX_PARAMS 2048

/* Chooses the method, and with it which of the two parameter groups and which half of the
   optimiser state are in use. */
enum ggml_v3_opt_type {
    GGML_V3_OPT_ADAM  = 0,
    GGML_V3_OPT_LBFGS = 1,
};

enum ggml_v3_linesearch {
    /* The same number as BACKTRACKING_WOLFE, so a switch cannot have a label for both. */
    GGML_V3_LINESEARCH_DEFAULT = 1,

    /* The conditions build on each other. Armijo asks for enough decrease in the loss; Wolfe also
       asks that the slope has flattened; the strong form limits its absolute value, so a steep
       rise past the minimum is rejected too. */
    GGML_V3_LINESEARCH_BACKTRACKING_ARMIJO       = 0,
    GGML_V3_LINESEARCH_BACKTRACKING_WOLFE        = 1,
    GGML_V3_LINESEARCH_BACKTRACKING_STRONG_WOLFE = 2,
};

enum ggml_v3_opt_result {
    GGML_V3_OPT_OK               = 0,  /* a convergence test was met */
    GGML_V3_OPT_DID_NOT_CONVERGE = 1,  /* the iteration limit was reached */
    GGML_V3_OPT_NO_CONTEXT       = 2,  /* no memory for the state or the work buffer */
    GGML_V3_OPT_INVALID_WOLFE    = 3,
    /* The callback set *cancel. The steps made before stay in the parameters. */
    GGML_V3_OPT_CANCEL           = 5,

    /* line-search failures, passed through by L-BFGS */

    GGML_V3_LINESEARCH_FAIL = -128,
    /* Counted up from -128, so this is -127 and INVALID_PARAMETERS is -124. Line-search failures
       are thus negative while the other results are not. */
    GGML_V3_LINESEARCH_MINIMUM_STEP,
    GGML_V3_LINESEARCH_MAXIMUM_STEP,
    GGML_V3_LINESEARCH_MAXIMUM_ITERATIONS,
    GGML_V3_LINESEARCH_INVALID_PARAMETERS,
};

/* Called before every accumulation step with its index; may change the schedule and set *cancel. */
typedef void (*ggml_v3_opt_callback)(void * data, int accum_step, float * sched, bool * cancel);

/* Settings for a run. Start from ggml_v3_opt_default_params and change single fields, so the group
   that belongs to the chosen type holds usable values. */
struct ggml_v3_opt_params {
    enum ggml_v3_opt_type type;
    /* Capacity in nodes of the graphs built for the run; it has to hold the forward and the
       backward nodes together. */
    size_t graph_size;
    int n_threads;
    int past;                 /* window of the delta-based test; 0 switches it off */
    /* Threshold for the relative change of the loss against its value `past` iterations ago: from
       2.00 to 1.99 is about 0.005. The run ends as converged when the change is smaller. */
    float delta;
    /* Iterations in a row without a new best loss after which the run ends. */
    int max_no_improvement;   /* 0 switches it off */
    bool print_forward_graph;
    bool print_backward_graph;
    /* Number of evaluations whose gradients are averaged before a parameter step. The callback
       runs before each of them, so it can supply a new batch. */
    int n_gradient_accumulation;

    struct {
        int n_iter;
        /* Multiplies alpha and decay for the current step. The callback may change it, which is
           how warm-up and decay schedules are made. */
        float sched;
        /* Weight decay, applied to the parameters and not to the gradient. */
        float decay;
        /* Tensors with fewer dimensions are not decayed: with 2, matrices shrink while bias and
           normalisation vectors are left alone. ggml_v3_n_dims counts, so a matrix with a single
           row is treated as a vector. */
        int decay_min_ndim;
        float alpha;
        /* Share of the old average kept in the running mean of the gradient; beta2 does the same
           for its square. Near 1 the averages move slowly, so they are corrected by 1 - beta^iter
           at the start: with 0.9 the first step divides by 0.1. */
        float beta1;
        float beta2;
        /* Added to the root of the squared average in the denominator, so a parameter with a
           vanishing gradient does not divide by zero. */
        float eps;
        /* The run counts as converged when the loss changes by a smaller fraction than this from
           one iteration to the next. */
        float eps_f;
        float eps_g;
        /* Largest gradient norm; 0 switches clipping off. With a limit of 1, a gradient of norm 5
           is multiplied by 0.2, which keeps its direction. */
        float gclip;
    } adam;

    struct {
        int m;
        int n_iter;
        /* Trials for one search before it gives up with MAXIMUM_ITERATIONS. */
        int max_linesearch;
        /* Compared with the gradient norm divided by the parameter norm; at or below it the run
           has converged. */
        float eps;
        /* Fraction of the predicted decrease a step must reach. A value of 0 would accept a step
           that gains nothing. */
        float ftol;
        /* Bound for the slope at the new point. It has to lie between ftol and 1, or the two
           conditions may rule each other out. */
        float wolfe;
        /* A step below this or above max_step ends the search with the matching failure code
           instead of being tried. */
        float min_step;
        float max_step;
        enum ggml_v3_linesearch linesearch;
    } lbfgs;
};

/* State that outlives a call, so a run can be interrupted and continued. ggml_v3_opt_init sets it
   up, and ggml_v3_opt_resume or ggml_v3_opt_resume_g advances it. */
struct ggml_v3_opt_context {
    /* Holds the state tensors below, so it must live as long as the optimiser state is in use. */
    struct ggml_v3_context * ctx;
    struct ggml_v3_opt_params params;

    /* Iterations done over the resumed runs together. It enters the correction of the averages, so
       resetting it without clearing the state makes the next steps wrong. */
    int iter;
    int64_t nx;

    /* Tells the first resumed run that there is no earlier loss yet, so it evaluates once to fill
       the state before it starts stepping. */
    bool just_initialized;

    /* Loss at the start of the latest run, and loss_after the one at its end, for the caller to
       compare. */
    float loss_before;
    float loss_after;

    struct {
        struct ggml_v3_tensor * g;
        struct ggml_v3_tensor * m;
        struct ggml_v3_tensor * v;
        struct ggml_v3_tensor * pf;
        /* Lowest loss so far; n_no_improvement counts the iterations since it was reached. */
        float fx_best;
        float fx_prev;
        int n_no_improvement;
    } adam;

    struct {
        struct ggml_v3_tensor * x;
        struct ggml_v3_tensor * xp;
        struct ggml_v3_tensor * g;
        struct ggml_v3_tensor * gp;
        struct ggml_v3_tensor * d;
        struct ggml_v3_tensor * pf;
        struct ggml_v3_tensor * lmal;
        struct ggml_v3_tensor * lmys;
        struct ggml_v3_tensor * lms;
        struct ggml_v3_tensor * lmy;
        float fx_best;
        /* Step length carried from one line search to the next call. */
        float step;
        int j;
        int k;
        /* Place in the ring of remembered corrections that is written next; it returns to 0 after
           the last slot, so the oldest entry is overwritten. */
        int end;
        int n_no_improvement;
    } lbfgs;
};

GGML_V3_API struct ggml_v3_opt_params ggml_v3_opt_default_params(enum ggml_v3_opt_type type);
/* A one-shot run on the loss f: it builds the graphs and a fresh state, then optimises the
   parameters marked in the graph. f must be a scalar. To keep the state between calls use
   ggml_v3_opt_init and ggml_v3_opt_resume. */
GGML_V3_API enum ggml_v3_opt_result ggml_v3_opt(struct ggml_v3_context * ctx, struct ggml_v3_opt_params params,
                                                struct ggml_v3_tensor * f);
/* nx is the number of parameter values over all trainable tensors, and the state is sized by it.
   Changing the set of parameters needs a new call. */
GGML_V3_API void ggml_v3_opt_init(struct ggml_v3_context * ctx, struct ggml_v3_opt_context * opt,
                                  struct ggml_v3_opt_params params, int64_t nx);
/* Continues with the state in opt. It builds the forward and backward graphs from f and then works
   like ggml_v3_opt_resume_g. */
GGML_V3_API enum ggml_v3_opt_result ggml_v3_opt_resume(struct ggml_v3_context * ctx, struct ggml_v3_opt_context * opt,
                                                       struct ggml_v3_tensor * f);
/* Continues with graphs built by the caller, which saves rebuilding them and allows a checkpointed
   backward graph. callback may be NULL; callback_data is handed on to it. */
GGML_V3_API enum ggml_v3_opt_result ggml_v3_opt_resume_g(struct ggml_v3_context * ctx, struct ggml_v3_opt_context * opt,
                                                         struct ggml_v3_tensor * f, struct ggml_v3_cgraph * gf,
                                                         struct ggml_v3_cgraph * gb, ggml_v3_opt_callback callback,
                                                         void * callback_data);

/* ---- GGUF container ---- */
#define GGUF_V3_MAGIC             "GGUF"
/* Version of the layout that is written. Version 1 files used 32-bit counts and lengths where
   versions 2 and 3 have 64-bit ones. */
#define GGUF_V3_VERSION           3
/* Tensor data starts at multiples of this unless the key general.alignment says otherwise: data
   that ends at byte 100 is padded so the next tensor starts at 128. */
#define GGUF_V3_DEFAULT_ALIGNMENT 32

/* Type codes of metadata values as they stand in the file, so the numbers are fixed. They are
   separate from ggml_v3_type: 8 is a string here and Q8_0 there. */
enum gguf_v3_type {
    GGUF_V3_TYPE_UINT8   = 0,
    GGUF_V3_TYPE_INT8    = 1,
    GGUF_V3_TYPE_UINT16  = 2,
    GGUF_V3_TYPE_INT16   = 3,
    GGUF_V3_TYPE_UINT32  = 4,
    GGUF_V3_TYPE_INT32   = 5,
    GGUF_V3_TYPE_FLOAT32 = 6,
    GGUF_V3_TYPE_BOOL    = 7,
    GGUF_V3_TYPE_STRING  = 8,
    /* Followed in the file by the element type, a count and the elements. The element type is
       asked for with gguf_v3_get_arr_type. */
    GGUF_V3_TYPE_ARRAY   = 9,
    GGUF_V3_TYPE_UINT64  = 10,
    GGUF_V3_TYPE_INT64   = 11,
    GGUF_V3_TYPE_FLOAT64 = 12,
    GGUF_V3_TYPE_COUNT,
};

/* Holds the key-value pairs and tensor descriptions of a container; opaque to callers. */
struct gguf_v3_context;

struct gguf_v3_init_params {
    /* With a tensor context requested, creates its tensors without loading their data. The caller
       then reads it from the file by the offsets. */
    bool no_alloc;
    /* when not NULL, receives a v3 context holding the file's tensors (NULL after a failure) */
    struct ggml_v3_context ** ctx;
};

/* The start for writing a file: add pairs with the setters and tensors with gguf_v3_add_tensor,
   then call gguf_v3_write_to_file. */
GGML_V3_API struct gguf_v3_context * gguf_v3_init_empty(void);
/* NULL, with a message, for a file that is not a well-formed GGUF container. */
GGML_V3_API struct gguf_v3_context * gguf_v3_init_from_file(const char * fname, struct gguf_v3_init_params params);
/* Releases the container record. The tensor context returned through the init parameters is
   separate and goes to ggml_v3_free. */
GGML_V3_API void gguf_v3_free(struct gguf_v3_context * ctx);

GGML_V3_API const char * gguf_v3_type_name(enum gguf_v3_type type);

GGML_V3_API int    gguf_v3_get_version(const struct gguf_v3_context * ctx);
GGML_V3_API size_t gguf_v3_get_alignment(const struct gguf_v3_context * ctx);
/* Where the data section starts in the file. Tensor i begins at this plus
   gguf_v3_get_tensor_offset(ctx, i): 4096 and 352 give byte 4448. */
GGML_V3_API size_t gguf_v3_get_data_offset(const struct gguf_v3_context * ctx);
GGML_V3_API void * gguf_v3_get_data(const struct gguf_v3_context * ctx);

GGML_V3_API int          gguf_v3_get_n_kv(const struct gguf_v3_context * ctx);
/* Index of the key, or -1 when it is not there. Test for that before passing the result to a
   getter, as the getters expect a valid index. */
GGML_V3_API int          gguf_v3_find_key(const struct gguf_v3_context * ctx, const char * key);
GGML_V3_API const char * gguf_v3_get_key(const struct gguf_v3_context * ctx, int key_id);

GGML_V3_API enum gguf_v3_type gguf_v3_get_kv_type(const struct gguf_v3_context * ctx, int key_id);
/* Valid for a key whose type is ARRAY; check it with gguf_v3_get_kv_type first. */
GGML_V3_API enum gguf_v3_type gguf_v3_get_arr_type(const struct gguf_v3_context * ctx, int key_id);

/* The value getters do not convert: the stored type has to be exactly the one in the name, so a
   key whose type may vary needs a look at gguf_v3_get_kv_type first. */
GGML_V3_API uint8_t      gguf_v3_get_val_u8(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API int8_t       gguf_v3_get_val_i8(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API uint16_t     gguf_v3_get_val_u16(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API int16_t      gguf_v3_get_val_i16(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API uint32_t     gguf_v3_get_val_u32(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API int32_t      gguf_v3_get_val_i32(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API float        gguf_v3_get_val_f32(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API uint64_t     gguf_v3_get_val_u64(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API int64_t      gguf_v3_get_val_i64(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API double       gguf_v3_get_val_f64(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API bool         gguf_v3_get_val_bool(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API const char * gguf_v3_get_val_str(const struct gguf_v3_context * ctx, int key_id);
/* Address of a scalar value, to be read by its type. Strings and arrays have getters of their own. */
GGML_V3_API const void * gguf_v3_get_val_data(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API int          gguf_v3_get_arr_n(const struct gguf_v3_context * ctx, int key_id);
/* The elements of a numeric array, packed one after another; the element type tells how to step
   through them. Use gguf_v3_get_arr_str for strings. */
GGML_V3_API const void * gguf_v3_get_arr_data(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API const char * gguf_v3_get_arr_str(const struct gguf_v3_context * ctx, int key_id, int i);

GGML_V3_API int               gguf_v3_get_n_tensors(const struct gguf_v3_context * ctx);
/* Index of the tensor with this name, or -1, as with gguf_v3_find_key. */
GGML_V3_API int               gguf_v3_find_tensor(const struct gguf_v3_context * ctx, const char * name);
/* Bytes from the start of the data section, not of the file; a multiple of the alignment. */
GGML_V3_API size_t            gguf_v3_get_tensor_offset(const struct gguf_v3_context * ctx, int i);
GGML_V3_API const char *      gguf_v3_get_tensor_name(const struct gguf_v3_context * ctx, int i);
GGML_V3_API enum ggml_v3_type gguf_v3_get_tensor_type(const struct gguf_v3_context * ctx, int i);

/* Setters replace the value of an existing key, or append the key. */
GGML_V3_API void gguf_v3_set_val_u8(struct gguf_v3_context * ctx, const char * key, uint8_t val);
GGML_V3_API void gguf_v3_set_val_i8(struct gguf_v3_context * ctx, const char * key, int8_t val);
GGML_V3_API void gguf_v3_set_val_u16(struct gguf_v3_context * ctx, const char * key, uint16_t val);
GGML_V3_API void gguf_v3_set_val_i16(struct gguf_v3_context * ctx, const char * key, int16_t val);
GGML_V3_API void gguf_v3_set_val_u32(struct gguf_v3_context * ctx, const char * key, uint32_t val);
GGML_V3_API void gguf_v3_set_val_i32(struct gguf_v3_context * ctx, const char * key, int32_t val);
GGML_V3_API void gguf_v3_set_val_f32(struct gguf_v3_context * ctx, const char * key, float val);
GGML_V3_API void gguf_v3_set_val_u64(struct gguf_v3_context * ctx, const char * key, uint64_t val);
GGML_V3_API void gguf_v3_set_val_i64(struct gguf_v3_context * ctx, const char * key, int64_t val);
GGML_V3_API void gguf_v3_set_val_f64(struct gguf_v3_context * ctx, const char * key, double val);
GGML_V3_API void gguf_v3_set_val_bool(struct gguf_v3_context * ctx, const char * key, bool val);
GGML_V3_API void gguf_v3_set_val_str(struct gguf_v3_context * ctx, const char * key, const char * val);
/* n counts elements, not bytes; type tells their size. Strings have variable length and go through
   gguf_v3_set_arr_str. */
GGML_V3_API void gguf_v3_set_arr_data(struct gguf_v3_context * ctx, const char * key, enum gguf_v3_type type,
                                      const void * data, int n);
GGML_V3_API void gguf_v3_set_arr_str(struct gguf_v3_context * ctx, const char * key, const char ** data, int n);
/* Copies every pair of src into ctx. */
GGML_V3_API void gguf_v3_set_kv(struct gguf_v3_context * ctx, const struct gguf_v3_context * src);

/* Adds a description of the tensor after those already there. Its offset is that of the one before
   plus that one's padded size, so the order of the calls is the order in the file. */
GGML_V3_API void gguf_v3_add_tensor(struct gguf_v3_context * ctx, const struct ggml_v3_tensor * tensor);
/* Changes the size of the named tensor, so the offsets of the tensors behind it are worked out
   again. Follow it with gguf_v3_set_tensor_data, because the old data is in the former type. */
GGML_V3_API void gguf_v3_set_tensor_type(struct gguf_v3_context * ctx, const char * name, enum ggml_v3_type type);
/* Replaces data and size of the named tensor and moves the offsets behind it. size has to match
   the type and shape, which the call for the type sets. */
GGML_V3_API void gguf_v3_set_tensor_data(struct gguf_v3_context * ctx, const char * name, const void * data,
                                         size_t size);

/* Writes the container (version 3 layout) to fname, replacing it whole; a file that cannot be
 * written is reported and left as it was. */
GGML_V3_API void   gguf_v3_write_to_file(const struct gguf_v3_context * ctx, const char * fname, bool only_meta);
/* Bytes of the header, pairs and tensor descriptions with their padding. Ask for it first and give
   gguf_v3_get_meta_data a buffer of at least that size. */
GGML_V3_API size_t gguf_v3_get_meta_size(const struct gguf_v3_context * ctx);
GGML_V3_API void   gguf_v3_get_meta_data(const struct gguf_v3_context * ctx, void * data);

/* ---- process services ---- */
GGML_V3_API void ggml_v3_numa_init(void); /* after the first ggml_v3_init, which forgets the layout */
GGML_V3_API bool ggml_v3_is_numa(void);

/* Sets the base of the clocks where the platform needs one. */
GGML_V3_API void    ggml_v3_time_init(void);
GGML_V3_API int64_t ggml_v3_time_ms(void);
/* Microseconds from a clock with an arbitrary start, so differences between two calls are
   meaningful and single values are not a time of day. */
GGML_V3_API int64_t ggml_v3_time_us(void);
GGML_V3_API int64_t ggml_v3_cycles(void);
/* Converts a difference of ggml_v3_cycles to time: the difference divided by this is milliseconds.
   The unit is that of the clock used and need not be processor cycles. */
GGML_V3_API int64_t ggml_v3_cycles_per_ms(void);

/* Stack of the calling thread, to stderr. */
GGML_V3_API void ggml_v3_print_backtrace(void);

/* What this build uses and this machine runs (BLAS here means the v3 CUDA code found a device). */
GGML_V3_API int ggml_v3_cpu_has_avx(void);
/* These queries return 1 or 0. Support for a feature needs its own call: AVX2 being there does not
   tell that VNNI is. */
GGML_V3_API int ggml_v3_cpu_has_avx_vnni(void);
GGML_V3_API int ggml_v3_cpu_has_avx2(void);
GGML_V3_API int ggml_v3_cpu_has_avx512(void);
GGML_V3_API int ggml_v3_cpu_has_avx512_vbmi(void);
GGML_V3_API int ggml_v3_cpu_has_avx512_vnni(void);
GGML_V3_API int ggml_v3_cpu_has_fma(void);
GGML_V3_API int ggml_v3_cpu_has_neon(void);
GGML_V3_API int ggml_v3_cpu_has_arm_fma(void);
GGML_V3_API int ggml_v3_cpu_has_metal(void);
GGML_V3_API int ggml_v3_cpu_has_f16c(void);
GGML_V3_API int ggml_v3_cpu_has_fp16_va(void);
GGML_V3_API int ggml_v3_cpu_has_wasm_simd(void);
GGML_V3_API int ggml_v3_cpu_has_blas(void);
GGML_V3_API int ggml_v3_cpu_has_cublas(void);
GGML_V3_API int ggml_v3_cpu_has_clblast(void);
GGML_V3_API int ggml_v3_cpu_has_gpublas(void);
GGML_V3_API int ggml_v3_cpu_has_sse3(void);
GGML_V3_API int ggml_v3_cpu_has_ssse3(void);
GGML_V3_API int ggml_v3_cpu_has_vsx(void);

#ifdef __cplusplus
}
#endif

#endif /* GGML_V3_H */
