/* lectern tensor library: contexts, tensors, graphs, operations and their CPU execution. */
#ifndef GGML_H
#define GGML_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(LECTERN_BUILD)
/* Exported symbols get default visibility while the library itself is being built, so they stay
   linkable even when the compiler is told to hide everything else. Code that merely includes the
   header sees an empty macro. Under hidden visibility, a new public function declared without this
   marker would fail to link for users of a shared library. */
#define GGML_API __attribute__((visibility("default")))
#else
#define GGML_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The letters read from the most significant byte down: 0x67 is 'g', 0x6d is 'm', 0x6c is 'l'. A
   little-endian machine that writes the integer as it lies in memory therefore puts the bytes in
   the file as l, m, g, g. */
#define GGML_FILE_MAGIC   0x67676d6c /* "ggml" */
#define GGML_FILE_VERSION 1

/* Sizes both ne and nb in ggml_tensor. The number four is also spelled out in the signatures that
   take i0 to i3, axis0 to axis3 or nb1 to nb3, so raising this value alone would not give a fifth
   dimension. */
#define GGML_MAX_DIMS          4
#define GGML_MAX_PARAMS        2048
#define GGML_MAX_CONTEXTS      64
/* Length of src in ggml_tensor, and so a hard limit on the operands of one node. A change alters
   the tensor's size and layout, so everything that includes this header must be rebuilt together. */
#define GGML_MAX_SRC           10
/* Size of the name array including the terminating zero, which leaves 63 characters for a name
   held as a C string. */
#define GGML_MAX_NAME          64
/* A size in bytes, not a number of parameters: 64 / sizeof(int32_t) gives the 16 slots of
   op_params. */
#define GGML_MAX_OP_PARAMS     64
#define GGML_DEFAULT_N_THREADS 4
#define GGML_DEFAULT_GRAPH_SIZE 2048
/* A power of two, as GGML_PAD needs. The padding members of ggml_object and ggml_tensor bring both
   records to multiples of this value on 64-bit targets. */
#define GGML_MEM_ALIGN         16

#define GGML_EXIT_SUCCESS 0
#define GGML_EXIT_ABORTED 1

/* A string, unlike the integer GGML_FILE_MAGIC, so its bytes lie in the file in reading order on
   every machine. The literal also carries a terminating zero: sizeof gives 5, while the magic in
   the file is 4 bytes, so compare or write exactly 4. */
#define GGUF_MAGIC           "GGUF"
#define GGUF_VERSION         3
/* The alignment of tensor data in a GGUF file that does not state one of its own;
   gguf_get_alignment gives the value in force for a loaded file. */
#define GGUF_DEFAULT_ALIGNMENT 32

/* Evaluates the expression and discards the result, which quiets warnings about unused parameters
   and variables. An argument with side effects still has them. */
#define GGML_UNUSED(x) (void)(x)
/* Rounds x up to a multiple of n by adding n - 1 and clearing the low bits. With n = 16, 70
   becomes 85 and then 80, while 64 stays 64. n must be a power of two: with n = 12, 10 gives 21 &
   ~11 = 20 instead of 12. n is evaluated twice, and it should be as wide as x or signed, because
   the mask of a 32-bit unsigned n would clear the upper half of a 64-bit x. */
#define GGML_PAD(x, n) (((x) + (n) - 1) & ~((n) - 1))

/* Fatal invariant check: prints "GGML_ASSERT: file:line: condition", a stack trace, and aborts. */
GGML_API void ggml_assert_fail(const char * file, int line, const char * cond);
GGML_API void ggml_print_backtrace(void);
/* The file named in the message is the module's: "ggml" unless a source file names its own
 * ("ggml-backend", "ggml-alloc", "ggml-quants") before including this header. */
#ifndef GGML_ASSERT_FILE
#define GGML_ASSERT_FILE "ggml"
#endif
/* The do/while(0) makes the check a single statement, so it can stand before an else with its
   semicolon. Nothing here depends on NDEBUG: the condition is evaluated in release builds too, and
   exactly once. #x hands over the condition as written, so GGML_ASSERT(n == 3) reports the text "n
   == 3" rather than the value of n. */
#define GGML_ASSERT(x)                                                     \
    do {                                                                   \
        if (!(x)) { ggml_assert_fail(GGML_ASSERT_FILE, __LINE__, #x); }    \
    } while (0)

/* Holds the bits of a half-precision number in a plain integer type, so the compiler will accept
   arithmetic on it and give meaningless results. The value 1.0 is stored as 0x3C00, which as an
   integer is 15360. Convert with ggml_fp16_to_fp32 before calculating. */
typedef uint16_t ggml_fp16_t;

/* The values are fixed by hand because these numbers also identify tensor types in model files.
   Retired numbers stay as holes so that the later ones do not move. A table indexed by type needs
   GGML_TYPE_COUNT entries, of which 4 and 5 belong to no type. */
enum ggml_type {
    GGML_TYPE_F32     = 0,
    GGML_TYPE_F16     = 1,
    GGML_TYPE_Q4_0    = 2,
    GGML_TYPE_Q4_1    = 3,
    /* 4 and 5 are retired */
    GGML_TYPE_Q5_0    = 6,
    GGML_TYPE_Q5_1    = 7,
    /* Besides being a storage type, this is the second operand in the dot products of Q4_0, Q5_0
       and Q8_0 declared in ggml-quants.h. */
    GGML_TYPE_Q8_0    = 8,
    /* Serves as the second operand in the dot products of Q4_1 and Q5_1. ggml-quants.h declares
       quantizers for it but neither a dequantizer nor a dot product that takes it first. */
    GGML_TYPE_Q8_1    = 9,
    GGML_TYPE_Q2_K    = 10,
    GGML_TYPE_Q3_K    = 11,
    GGML_TYPE_Q4_K    = 12,
    GGML_TYPE_Q5_K    = 13,
    GGML_TYPE_Q6_K    = 14,
    /* The common second operand in the dot products of the K types and of both lattice types: one
       factor is quantized to this format, whatever K format the other one has. */
    GGML_TYPE_Q8_K    = 15,
    /* This type and the next are the lattice types. They need importance weights, and their tables
       must be built with ggml_quantize_init before anything is quantized to them. */
    GGML_TYPE_IQ2_XXS = 16,
    GGML_TYPE_IQ2_XS  = 17,
    GGML_TYPE_I8      = 18,
    GGML_TYPE_I16     = 19,
    GGML_TYPE_I32     = 20,
    /* Written out like the other values, so it does not grow by itself: a new type with number 21
       means raising this to 22. */
    GGML_TYPE_COUNT   = 21,
};

/* Precision request attached to a matrix product with ggml_mul_mat_set_prec. The default is 0, the
   value that zeroed parameter storage holds, so a node nobody configured asks for nothing special. */
enum ggml_prec {
    GGML_PREC_DEFAULT = 0,
    GGML_PREC_F32     = 1,
};

/* The values are spaced by ten, so they can be compared but not used as array indexes. Ordinary
   tensors are at 0, which makes a zeroed record a CPU tensor. */
enum ggml_backend_type {
    GGML_BACKEND_CPU       = 0,
    GGML_BACKEND_GPU       = 10,
    GGML_BACKEND_GPU_SPLIT = 20,
};

/* Whole-model file type codes. */
enum ggml_ftype {
    /* The negative value lies outside the real codes, which start at 0, so 0 remains usable for an
       all-F32 model. */
    GGML_FTYPE_UNKNOWN              = -1,
    GGML_FTYPE_ALL_F32              = 0,
    GGML_FTYPE_MOSTLY_F16           = 1,
    GGML_FTYPE_MOSTLY_Q4_0          = 2,
    GGML_FTYPE_MOSTLY_Q4_1          = 3,
    GGML_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    /* These codes are not ggml_type numbers, although some agree: 0 to 3 and 10 to 14 name
       matching formats in both enums. Q8_0 is 7 here but 8 there, Q5_0 is 8 here but 6 there, and
       IQ2_XXS is 15 against 16. Convert with ggml_ftype_to_ggml_type; a cast would turn a Q8_0
       model into Q5_1. */
    GGML_FTYPE_MOSTLY_Q8_0          = 7,
    GGML_FTYPE_MOSTLY_Q5_0          = 8,
    GGML_FTYPE_MOSTLY_Q5_1          = 9,
    GGML_FTYPE_MOSTLY_Q2_K          = 10,
    GGML_FTYPE_MOSTLY_Q3_K          = 11,
    GGML_FTYPE_MOSTLY_Q4_K          = 12,
    GGML_FTYPE_MOSTLY_Q5_K          = 13,
    GGML_FTYPE_MOSTLY_Q6_K          = 14,
    GGML_FTYPE_MOSTLY_IQ2_XXS       = 15,
    GGML_FTYPE_MOSTLY_IQ2_XS        = 16,
};

/* The numbers follow from the order of the lines, so an operation inserted in the middle shifts
   all later ones. Any table indexed by operation, such as one of names or symbols, has to be
   changed in step. GGML_OP_COUNT comes out as 72. */
enum ggml_op {
    /* Marks a tensor that no operation computes, such as a weight, an input or a constant. */
    GGML_OP_NONE = 0,
    GGML_OP_DUP,
    GGML_OP_ADD,
    GGML_OP_ADD1,
    GGML_OP_ACC,
    GGML_OP_SUB,
    GGML_OP_MUL,
    GGML_OP_DIV,
    GGML_OP_SQR,
    GGML_OP_SQRT,
    GGML_OP_LOG,
    GGML_OP_SUM,
    GGML_OP_SUM_ROWS,
    GGML_OP_MEAN,
    GGML_OP_ARGMAX,
    GGML_OP_REPEAT,
    GGML_OP_REPEAT_BACK,
    GGML_OP_CONCAT,
    GGML_OP_SILU_BACK,
    GGML_OP_NORM,
    GGML_OP_RMS_NORM,
    GGML_OP_RMS_NORM_BACK,
    GGML_OP_GROUP_NORM,
    GGML_OP_MUL_MAT,
    GGML_OP_MUL_MAT_ID,
    GGML_OP_OUT_PROD,
    GGML_OP_SCALE,
    GGML_OP_SET,
    GGML_OP_CPY,
    GGML_OP_CONT,
    /* This operation and the next three give the memory of their source another shape, offset or
       set of strides. No elements move, so the result shares its data with the source. */
    GGML_OP_RESHAPE,
    GGML_OP_VIEW,
    GGML_OP_PERMUTE,
    GGML_OP_TRANSPOSE,
    GGML_OP_GET_ROWS,
    GGML_OP_GET_ROWS_BACK,
    GGML_OP_DIAG,
    GGML_OP_DIAG_MASK_INF,
    GGML_OP_DIAG_MASK_ZERO,
    GGML_OP_SOFT_MAX,
    GGML_OP_SOFT_MAX_BACK,
    GGML_OP_ROPE,
    GGML_OP_ROPE_BACK,
    GGML_OP_ALIBI,
    GGML_OP_CLAMP,
    GGML_OP_CONV_TRANSPOSE_1D,
    GGML_OP_IM2COL,
    GGML_OP_CONV_TRANSPOSE_2D,
    GGML_OP_POOL_1D,
    GGML_OP_POOL_2D,
    GGML_OP_UPSCALE,
    GGML_OP_PAD,
    GGML_OP_ARGSORT,
    GGML_OP_LEAKY_RELU,
    GGML_OP_FLASH_ATTN,
    GGML_OP_FLASH_FF,
    GGML_OP_FLASH_ATTN_BACK,
    GGML_OP_WIN_PART,
    GGML_OP_WIN_UNPART,
    GGML_OP_GET_REL_POS,
    GGML_OP_ADD_REL_POS,
    /* One operation stands for the whole family in ggml_unary_op. Which function is meant is kept
       with the node and read back by ggml_get_unary_op, so code that switches on op needs a second
       switch here. */
    GGML_OP_UNARY,
    GGML_OP_MAP_UNARY,
    GGML_OP_MAP_BINARY,
    /* The operations ending in F32 call functions that receive just tensors. The three without
       that ending call functions that also receive a task index, a task count and a user pointer,
       and so can be divided among threads. */
    GGML_OP_MAP_CUSTOM1_F32,
    GGML_OP_MAP_CUSTOM2_F32,
    GGML_OP_MAP_CUSTOM3_F32,
    GGML_OP_MAP_CUSTOM1,
    GGML_OP_MAP_CUSTOM2,
    GGML_OP_MAP_CUSTOM3,
    GGML_OP_CROSS_ENTROPY_LOSS,
    GGML_OP_CROSS_ENTROPY_LOSS_BACK,
    GGML_OP_COUNT,
};

/* Functions without parameters of their own that share GGML_OP_UNARY. Leaky ReLU is not among
   them: it takes a slope and has its own operation. As in ggml_op, the values depend on the order,
   and the count comes out as 12. */
enum ggml_unary_op {
    GGML_UNARY_OP_ABS,
    GGML_UNARY_OP_SGN,
    GGML_UNARY_OP_NEG,
    GGML_UNARY_OP_STEP,
    GGML_UNARY_OP_TANH,
    GGML_UNARY_OP_ELU,
    GGML_UNARY_OP_RELU,
    GGML_UNARY_OP_GELU,
    GGML_UNARY_OP_GELU_QUICK,
    GGML_UNARY_OP_SILU,
    GGML_UNARY_OP_HARDSWISH,
    GGML_UNARY_OP_HARDSIGMOID,
    GGML_UNARY_OP_COUNT,
};

/* Tells what lies behind an object header in a context's pool. Walking the tensors of a context
   means skipping the objects of the other two kinds. */
enum ggml_object_type {
    GGML_OBJECT_TENSOR,
    GGML_OBJECT_GRAPH,
    GGML_OBJECT_WORK_BUFFER,
};

enum ggml_sort_order {
    GGML_SORT_ASC,
    GGML_SORT_DESC,
};

enum ggml_op_pool {
    GGML_OP_POOL_MAX,
    GGML_OP_POOL_AVG,
    GGML_OP_POOL_COUNT,
};

/* The phases a node passes through in this order: a preparation step, the computation shared by
   the tasks, and a closing step. A kernel is entered in each phase it is scheduled for and must
   check the phase, or it would do its work more than once. */
enum ggml_task_type {
    GGML_TASK_INIT = 0,
    GGML_TASK_COMPUTE,
    GGML_TASK_FINALIZE,
};

/* Direction in which the sources of a node are visited when a graph is built. Either way a node's
   sources come before the node itself; what changes is the order among independent branches, and
   with it how long intermediate results have to stay in memory. */
enum ggml_cgraph_eval_order {
    GGML_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT = 0,
    GGML_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT,
    GGML_CGRAPH_EVAL_ORDER_COUNT,
};

/* Header in front of each allocation in a context's pool, linked through next in order of
   creation. Positions are kept as offsets rather than pointers. */
struct ggml_object {
    size_t offs;
    size_t size;
    struct ggml_object * next;
    enum ggml_object_type type;
    /* On a 64-bit target the members before this take 8 + 8 + 8 + 4 = 28 bytes. The padding makes
       32, a multiple of GGML_MEM_ALIGN, so what follows an aligned header is aligned too. Adjust
       it whenever a member is added. */
    char padding[4];
};
#define GGML_OBJECT_SIZE sizeof(struct ggml_object)

struct ggml_backend_buffer;

/* Describes both a piece of data and, through op and src, the way to compute it. Building an
   expression creates these records and links them; the values appear when a graph holding them is
   computed. Each node points to its sources and not the other way round, so a graph is gathered by
   starting at the results. */
struct ggml_tensor {
    enum ggml_type         type;
    enum ggml_backend_type backend;
    struct ggml_backend_buffer * buffer;

    /* Dimension 0 is the one whose elements lie next to each other in an ordinary tensor, the
       reverse of the usual rows-by-columns notation. Unused dimensions hold 1, not 0, so the
       product of all four is the element count. A matrix of 3 rows with 4 columns has ne = {4, 3,
       1, 1}. */
    int64_t ne[GGML_MAX_DIMS]; /* elements per dimension */
    /* For a contiguous F32 tensor with ne = {4, 3, 1, 1} this is {4, 16, 48, 48}. For a quantized
       type nb[0] is the size of a whole block, so single values cannot be addressed with it. Views
       and permutations are expressed by changing these strides, which is why code may not assume
       that nb[1] equals the packed row size. */
    size_t  nb[GGML_MAX_DIMS]; /* stride in bytes per dimension */

    enum ggml_op op;
    /* Sixteen 32-bit slots for parameters that are not tensors. A float is stored by its bit
       pattern, so it must be read back the same way and not converted from the integer. The
       meaning of each slot belongs to the operation, and constructor and kernel have to agree on
       it. */
    int32_t op_params[GGML_MAX_OP_PARAMS / sizeof(int32_t)];

    /* Set by ggml_set_param. The backward pass looks for this mark to know which tensors gradients
       are wanted for. */
    bool is_param;

    struct ggml_tensor * grad;
    /* Operands of op; unused entries are null. Their order matters, because kernels find each
       operand by its position. */
    struct ggml_tensor * src[GGML_MAX_SRC];

    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;

    /* For a view, the tensor whose memory is shared; null for a tensor with its own data. The
       view's data starts view_offs bytes into that memory, so it is valid no longer than the
       source's data is. */
    struct ggml_tensor * view_src;
    size_t               view_offs;

    /* Null for a tensor created under no_alloc until memory is assigned to it. For data held by a
       device backend this need not be an address the CPU can read. */
    void * data;

    char name[GGML_MAX_NAME];

    void * extra; /* backend-specific record, e.g. the CUDA per-tensor record */

    /* On a 64-bit target with 4-byte enums the members before this end at byte 360, which is no
       multiple of 16. Eight more bytes give 368 = 23 * 16, so data placed right behind the record
       keeps GGML_MEM_ALIGN. Recount when a member is added or removed. */
    char padding[8];
};
#define GGML_TENSOR_SIZE sizeof(struct ggml_tensor)

struct ggml_context;

/* Passed by value to ggml_init. The pool has a fixed size, so mem_size must cover every tensor and
   graph, their headers (see ggml_tensor_overhead and ggml_graph_overhead) and, unless no_alloc is
   set, the tensor data. */
struct ggml_init_params {
    size_t mem_size;   /* bytes of the pool */
    /* Memory given here remains the caller's: it has to outlive the context and be released by the
       caller after ggml_free. */
    void * mem_buffer; /* caller memory for the pool, or NULL */
    bool   no_alloc;   /* tensors get no data */
};

/* A separate region from which tensor data can be taken instead of the pool, for intermediate
   results that may be overwritten later. ggml_set_scratch takes this record by value, so offs in
   the caller's copy does not advance as tensors are created. */
struct ggml_scratch {
    size_t offs;
    size_t size;
    void * data;
};

/* Set of tensor addresses: membership goes by pointer, so two tensors with equal contents are
   different keys. size is the number of slots, not of entries, and a null slot is empty. */
struct ggml_hash_set {
    size_t size;
    struct ggml_tensor ** keys;
};

/* A list of work in execution order: each node stands behind the nodes it reads, so running
   through nodes from the front is valid. size is the capacity fixed at creation and bounds n_nodes
   and n_leafs. Leafs are tensors that need no computing, such as constants and inputs. */
struct ggml_cgraph {
    int size;
    int n_nodes;
    int n_leafs;

    struct ggml_tensor ** nodes;
    /* Runs parallel to nodes: grads[i] is the gradient of nodes[i]. A graph created without
       gradients has no such array, so test it for null before indexing. */
    struct ggml_tensor ** grads;
    struct ggml_tensor ** leafs;

    /* Records which tensors are already in the graph. It lets a tensor used by several nodes be
       entered once, and lets ggml_build_forward_expand be called again for another result without
       repeating shared parts. */
    struct ggml_hash_set visited_hash_table;

    enum ggml_cgraph_eval_order order;

    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;
};

/* Returning true asks the running computation to stop, which ggml_graph_compute then reports as
   GGML_EXIT_ABORTED. */
typedef bool (*ggml_abort_callback)(void * data);

/* Links planning and running: ggml_graph_plan fills in work_size, the caller provides at least
   that many bytes in work_data, then ggml_graph_compute uses both. A plan fits the graph and
   thread count it was made for; a changed graph may need a larger buffer. When work_size is 0 no
   buffer is needed. */
struct ggml_cplan {
    size_t    work_size;
    uint8_t * work_data;
    int n_threads;
    ggml_abort_callback abort_callback;
    void *              abort_callback_data;
};

/* ---- contexts and tensors ---- */
GGML_API struct ggml_context * ggml_init(struct ggml_init_params params);
/* Gives back everything in the context at once; there is no call to free a single tensor. Pointers
   to its tensors and graphs are invalid afterwards. */
GGML_API void   ggml_free(struct ggml_context * ctx);
GGML_API size_t ggml_used_mem(const struct ggml_context * ctx);
/* Directs the data of tensors created from now on into the given region; a record with null data
   switches back to the pool. The result is how far the previous region had been used, which the
   caller needs to continue there later. */
GGML_API size_t ggml_set_scratch(struct ggml_context * ctx, struct ggml_scratch scratch);
GGML_API bool   ggml_get_no_alloc(struct ggml_context * ctx);
/* Affects tensors created after the call; existing ones keep their data or lack of it. Code that
   switches it for a while should save ggml_get_no_alloc first and restore it. */
GGML_API void   ggml_set_no_alloc(struct ggml_context * ctx, bool no_alloc);
GGML_API void * ggml_get_mem_buffer(const struct ggml_context * ctx);
GGML_API size_t ggml_get_mem_size(const struct ggml_context * ctx);
GGML_API size_t ggml_get_max_tensor_size(const struct ggml_context * ctx);
/* Bytes that one tensor costs in the pool apart from its data. For a context that holds
   descriptions alone, multiply this by the number of tensors to get mem_size, and remember that
   views and operation results count as tensors too. */
GGML_API size_t ggml_tensor_overhead(void);
GGML_API void   ggml_print_object(const struct ggml_object * obj);
GGML_API void   ggml_print_objects(const struct ggml_context * ctx);

/* ne supplies n_dims entries, from 1 to 4; the remaining dimensions become 1. For a quantized type
   ne[0] must be a multiple of the block size, because a row consists of whole blocks. */
GGML_API struct ggml_tensor * ggml_new_tensor(struct ggml_context * ctx, enum ggml_type type, int n_dims, const int64_t * ne);
GGML_API struct ggml_tensor * ggml_new_tensor_1d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0);
GGML_API struct ggml_tensor * ggml_new_tensor_2d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1);
GGML_API struct ggml_tensor * ggml_new_tensor_3d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2);
GGML_API struct ggml_tensor * ggml_new_tensor_4d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
GGML_API struct ggml_tensor * ggml_new_i32(struct ggml_context * ctx, int32_t value);
GGML_API struct ggml_tensor * ggml_new_f32(struct ggml_context * ctx, float value);
/* Creates a tensor with the same type and shape but not the values; ggml_dup is the operation that
   copies data when a graph runs. */
GGML_API struct ggml_tensor * ggml_dup_tensor(struct ggml_context * ctx, const struct ggml_tensor * src);
GGML_API struct ggml_tensor * ggml_view_tensor(struct ggml_context * ctx, struct ggml_tensor * src);

GGML_API struct ggml_tensor * ggml_get_first_tensor(const struct ggml_context * ctx);
/* Continues from a tensor obtained from the same context and gives null after the last one, which
   ends a loop begun with ggml_get_first_tensor. */
GGML_API struct ggml_tensor * ggml_get_next_tensor(const struct ggml_context * ctx, struct ggml_tensor * tensor);
GGML_API struct ggml_tensor * ggml_get_tensor(struct ggml_context * ctx, const char * name);

GGML_API struct ggml_tensor * ggml_set_zero(struct ggml_tensor * tensor);
GGML_API struct ggml_tensor * ggml_set_i32(struct ggml_tensor * tensor, int32_t value);
GGML_API struct ggml_tensor * ggml_set_f32(struct ggml_tensor * tensor, float value);

/* Turns a flat element number into four coordinates by dividing by the sizes of the higher
   dimensions first. With ne = {4, 3, 2, 1} and i = 17: i3 = 0, i2 = 17 / 12 = 1, then 5 / 4 gives
   i1 = 1, and i0 = 1. Going by element counts instead of strides is what makes flat indexes work
   on non-contiguous tensors. */
GGML_API void    ggml_unravel_index(const struct ggml_tensor * tensor, int64_t i, int64_t * i0, int64_t * i1, int64_t * i2, int64_t * i3);
GGML_API int32_t ggml_get_i32_1d(const struct ggml_tensor * tensor, int i);
/* The const covers the tensor record, not the memory its data pointer leads to, so this setter
   does change the tensor's values. The same holds for the other indexed setters below. */
GGML_API void    ggml_set_i32_1d(const struct ggml_tensor * tensor, int i, int32_t value);
GGML_API int32_t ggml_get_i32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3);
GGML_API void    ggml_set_i32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3, int32_t value);
/* The flat index is an int, so elements beyond 2147483647 cannot be reached this way, although ne
   is 64 bits wide. */
GGML_API float   ggml_get_f32_1d(const struct ggml_tensor * tensor, int i);
GGML_API void    ggml_set_f32_1d(const struct ggml_tensor * tensor, int i, float value);
GGML_API float   ggml_get_f32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3);
GGML_API void    ggml_set_f32_nd(const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3, float value);

GGML_API void *  ggml_get_data(const struct ggml_tensor * tensor);
GGML_API float * ggml_get_data_f32(const struct ggml_tensor * tensor);

GGML_API const char *         ggml_get_name(const struct ggml_tensor * tensor);
/* Gives the tensor back, so naming can wrap a constructor call in one expression. Longer names are
   cut to fit the fixed array, and ggml_get_tensor can then no longer find them by their full text. */
GGML_API struct ggml_tensor * ggml_set_name(struct ggml_tensor * tensor, const char * name);
/* The attribute tells the compiler that argument 2 is a printf format and that its values start at
   argument 3, so mismatched arguments are reported at compile time. Both numbers must be changed
   if a parameter is inserted before fmt. */
GGML_API struct ggml_tensor * ggml_format_name(struct ggml_tensor * tensor, const char * fmt, ...)
    __attribute__((format(printf, 2, 3)));


/* ---- types, traits and half precision ---- */
typedef void (*ggml_to_float_t)(const void * x, float * y, int k);
/* k counts values, not blocks or bytes, and must be a multiple of the target type's block size.
   Going by its declared type, the output buffer carries no size, so the caller has to provide room
   for k values in the packed format. */
typedef void (*ggml_from_float_t)(const float * x, void * y, int k);
/* The two vectors are usually in different formats: x in the type that owns the function, y in
   that type's vec_dot_type. n counts values and the one sum goes to *s. Passing y in the wrong
   format cannot be noticed, since both arrive as void pointers. */
typedef void (*ggml_vec_dot_t)(int n, float * s, const void * x, const void * y);

/* Everything generic code needs to handle a type without knowing it. A matrix product, for
   example, converts the rows of one operand to vec_dot_type with that type's from_float and then
   calls vec_dot on pairs of rows. A missing function pointer means the type does not support that
   use, so check before calling. */
typedef struct ggml_type_traits {
    const char *      type_name;
    /* Number of values stored together in one block; 1 for plain types. type_size is the size of
       the whole block, so with a block size above 1 it must not be read as bytes per value. */
    int               blck_size;
    size_t            type_size;
    bool              is_quantized;
    ggml_to_float_t   to_float;
    ggml_from_float_t from_float;
    /* The portable version of from_float. ggml-quants.h pairs them as quantize_row_q4_0 and
       quantize_row_q4_0_reference, for example; there the reference functions take a typed block
       pointer, while the pointer here takes void. */
    ggml_from_float_t from_float_reference;
    ggml_vec_dot_t    vec_dot;
    /* The format vec_dot expects for y. The dot products in ggml-quants.h show the pairs: Q4_0
       goes with Q8_0, Q4_1 with Q8_1, and Q4_K with Q8_K. */
    enum ggml_type    vec_dot_type;
} ggml_type_traits_t;

GGML_API ggml_type_traits_t ggml_internal_get_type_traits(enum ggml_type type);

GGML_API const char * ggml_type_name(enum ggml_type type);
GGML_API int    ggml_blck_size(enum ggml_type type);
GGML_API size_t ggml_type_size(enum ggml_type type);
/* Bytes per value as a fraction, type_size divided by blck_size: a block of 18 bytes for 32 values
   gives 0.5625. Suited to estimates; for exact sizes use ggml_row_size, which stays in whole
   numbers. */
GGML_API double ggml_type_sizef(enum ggml_type type);
/* Bytes of ne values packed together, type_size * ne / blck_size. With 18 bytes per 32 values, 256
   values take 144 bytes. ne must be a multiple of the block size. */
GGML_API size_t ggml_row_size(enum ggml_type type, int64_t ne);
GGML_API bool   ggml_is_quantized(enum ggml_type type);
GGML_API enum ggml_type ggml_ftype_to_ggml_type(enum ggml_ftype ftype);

GGML_API size_t  ggml_element_size(const struct ggml_tensor * tensor);
GGML_API int64_t ggml_nelements(const struct ggml_tensor * tensor);
GGML_API int64_t ggml_nrows(const struct ggml_tensor * tensor);
/* Follows the strides rather than the element count, so for a view with gaps between its rows the
   result exceeds the packed size. It is the span of memory the tensor touches. */
GGML_API size_t  ggml_nbytes(const struct ggml_tensor * tensor);
/* The same size rounded up to GGML_MEM_ALIGN, so that another tensor can follow directly: 70 bytes
   become 80. */
GGML_API size_t  ggml_nbytes_pad(const struct ggml_tensor * tensor);
/* The tensor does not record how many dimensions it was created with, so this is derived from ne
   as the highest dimension larger than 1, and at least 1. A matrix with ne = {5, 1, 1, 1}
   therefore reports 1, and {5, 1, 3, 1} reports 3. */
GGML_API int     ggml_n_dims(const struct ggml_tensor * tensor);
GGML_API bool    ggml_is_scalar(const struct ggml_tensor * tensor);
GGML_API bool    ggml_is_vector(const struct ggml_tensor * tensor);
GGML_API bool    ggml_is_matrix(const struct ggml_tensor * tensor);
GGML_API bool    ggml_is_3d(const struct ggml_tensor * tensor);
/* Judged by the strides: true when stepping along dimension 0 takes more bytes than stepping along
   dimension 1. An F32 tensor with ne = {4, 3} has nb = {4, 16}; transposed, it has ne = {3, 4} and
   nb = {16, 4}. */
GGML_API bool    ggml_is_transposed(const struct ggml_tensor * tensor);
GGML_API bool    ggml_is_permuted(const struct ggml_tensor * tensor);
/* True when elements lie packed in dimension order. Code that treats the data as one flat array,
   including reshaping, depends on this; ggml_cont produces such a layout from any other. */
GGML_API bool    ggml_is_contiguous(const struct ggml_tensor * tensor);
GGML_API bool    ggml_is_contiguous_except_dim_1(const struct ggml_tensor * tensor);
GGML_API bool    ggml_are_same_shape(const struct ggml_tensor * t0, const struct ggml_tensor * t1);

/* Widening is a lookup in this table, filled by the first ggml_init of the process. */
GGML_API extern float ggml_table_f32_f16[1 << 16];

/* The raw 16 bits are the index, so each possible pattern has its own entry and no range check is
   needed: 0x3C00 selects entry 15360, which holds 1.0. Since the table is filled by ggml_init,
   call that first, even if no context is otherwise wanted. */
GGML_API float       ggml_fp16_to_fp32(ggml_fp16_t h);
/* Loses precision and range: half precision has 11 significant bits and ends at 65504. The
   neighbours of 2049, for example, are 2048 and 2050, so 2049 itself does not survive a round
   trip. */
GGML_API ggml_fp16_t ggml_fp32_to_fp16(float x);
GGML_API void        ggml_fp16_to_fp32_row(const ggml_fp16_t * x, float * y, int n);
GGML_API void        ggml_fp32_to_fp16_row(const float * x, ggml_fp16_t * y, int n);


/* ---- operation catalogue and node constructors ---- */
GGML_API const char * ggml_op_name(enum ggml_op op);
GGML_API const char * ggml_op_symbol(enum ggml_op op);
GGML_API const char * ggml_unary_op_name(enum ggml_unary_op op);
GGML_API const char * ggml_op_desc(const struct ggml_tensor * t);
/* Valid for nodes whose op is GGML_OP_UNARY; for others the parameter slots mean something else. */
GGML_API enum ggml_unary_op ggml_get_unary_op(const struct ggml_tensor * tensor);

/* The order of arguments matters: t0 is the smaller tensor, and each size of t1 must be a multiple
   of the matching size of t0. {4, 1} can be repeated to {4, 3}, but {4, 2} cannot. */
GGML_API bool ggml_can_repeat(const struct ggml_tensor * t0, const struct ggml_tensor * t1);
GGML_API bool ggml_can_repeat_rows(const struct ggml_tensor * t0, const struct ggml_tensor * t1);
GGML_API bool ggml_is_padded_1d(const struct ggml_tensor * t);
/* The operands must agree in ne[0], the length of the rows that are multiplied, not in ne[0]
   against ne[1] as in textbook notation. With t0 = {4, 3} and t1 = {4, 2} each result element is a
   dot product of length 4, and the result is {3, 2}. */
GGML_API bool ggml_can_mul_mat(const struct ggml_tensor * t0, const struct ggml_tensor * t1);
GGML_API bool ggml_can_out_prod(const struct ggml_tensor * t0, const struct ggml_tensor * t1);

/* Marks the tensor as something to differentiate by and gives it a gradient tensor. Do this before
   building graphs from it, because nodes created earlier did not take the gradient into account. */
GGML_API void ggml_set_param(struct ggml_context * ctx, struct ggml_tensor * tensor);

/* Kinds of pooling (slot 0 of POOL_1D and POOL_2D). */
#define GGML_POOL_MAX   GGML_OP_POOL_MAX
#define GGML_POOL_AVG   GGML_OP_POOL_AVG
#define GGML_POOL_COUNT GGML_OP_POOL_COUNT

/* As many tasks as the graph has threads (custom operations). */
#define GGML_N_TASKS_MAX (-1)

/* element-wise */
GGML_API struct ggml_tensor * ggml_dup(struct ggml_context * ctx, struct ggml_tensor * a);
/* The in-place constructors return a view of a, so computing the node overwrites a's data. Other
   nodes that still need the old values must run before it, and an in-place result is unsuitable
   where the backward pass reads the original operand. */
GGML_API struct ggml_tensor * ggml_dup_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_add(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_add_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_add_cast(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, enum ggml_type type);
/* b is a tensor holding a single value that is added to every element of a; ggml_add, by contrast,
   repeats a larger b over a. */
GGML_API struct ggml_tensor * ggml_add1(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_add1_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
/* Adds b into a region of a and leaves the rest of a unchanged. nb1 to nb3 and offset are in bytes
   and describe how the region lies in a; the step between neighbouring elements is not given
   because it follows from the type. For an F32 a with 32-byte rows, a region starting at row 1,
   column 2 has offset 32 + 8 = 40. */
GGML_API struct ggml_tensor * ggml_acc(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                       size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_API struct ggml_tensor * ggml_acc_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                               size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_API struct ggml_tensor * ggml_sub(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_sub_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_mul(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_mul_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_div(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_div_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_sqr(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_sqr_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_sqrt(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_sqrt_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_log(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_log_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
/* The factor is a plain float fixed when the node is built. A factor that is itself computed in
   the graph needs ggml_mul instead. */
GGML_API struct ggml_tensor * ggml_scale(struct ggml_context * ctx, struct ggml_tensor * a, float s);
GGML_API struct ggml_tensor * ggml_scale_inplace(struct ggml_context * ctx, struct ggml_tensor * a, float s);
GGML_API struct ggml_tensor * ggml_unary(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_unary_op op);
GGML_API struct ggml_tensor * ggml_unary_inplace(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_unary_op op);
GGML_API struct ggml_tensor * ggml_abs(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_abs_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_sgn(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_sgn_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_neg(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_neg_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_step(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_step_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_tanh(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_tanh_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_elu(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_elu_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_relu(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_relu_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_gelu(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_gelu_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_gelu_quick(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_gelu_quick_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_silu(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_silu_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
/* Neither this function nor ggml_hardsigmoid has an in-place counterpart here; ggml_unary_inplace
   with the matching code does that job. */
GGML_API struct ggml_tensor * ggml_hardswish(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_hardsigmoid(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_leaky_relu(struct ggml_context * ctx, struct ggml_tensor * a, float negative_slope, bool inplace);
GGML_API struct ggml_tensor * ggml_silu_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);

/* reductions, repetition, joining */
GGML_API struct ggml_tensor * ggml_sum(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_sum_rows(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_mean(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_argmax(struct ggml_context * ctx, struct ggml_tensor * a);
/* b supplies the target shape and its values are not used. */
GGML_API struct ggml_tensor * ggml_repeat(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
/* Reverse of ggml_repeat, used for gradients: copies that came from the same element are added
   together, so the result has the smaller shape of b. */
GGML_API struct ggml_tensor * ggml_repeat_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_concat(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);

/* copies, layout, views */
GGML_API struct ggml_tensor * ggml_cpy(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_cast(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_type type);
/* Copies the elements into packed order. Needed after ggml_permute or ggml_transpose when the next
   step requires contiguous data, as the reshape functions do. */
GGML_API struct ggml_tensor * ggml_cont(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_cont_1d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0);
GGML_API struct ggml_tensor * ggml_cont_2d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1);
GGML_API struct ggml_tensor * ggml_cont_3d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2);
GGML_API struct ggml_tensor * ggml_cont_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
GGML_API struct ggml_tensor * ggml_reshape(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
/* Shares the data of a, so a must be contiguous and the element count must stay the same. */
GGML_API struct ggml_tensor * ggml_reshape_1d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0);
GGML_API struct ggml_tensor * ggml_reshape_2d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1);
GGML_API struct ggml_tensor * ggml_reshape_3d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2);
GGML_API struct ggml_tensor * ggml_reshape_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
GGML_API struct ggml_tensor * ggml_view_1d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, size_t offset);
/* nb1 and offset are bytes, ne0 and ne1 elements. To see 3 columns and 2 rows of an F32 tensor
   with ne = {8, 4}, starting at row 1 and column 2, pass nb1 = 32 (the stride of a) and offset = 1
   * 32 + 2 * 4 = 40. In a quantized tensor the offset must fall on a block boundary. */
GGML_API struct ggml_tensor * ggml_view_2d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                           size_t nb1, size_t offset);
GGML_API struct ggml_tensor * ggml_view_3d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2,
                                           size_t nb1, size_t nb2, size_t offset);
GGML_API struct ggml_tensor * ggml_view_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2,
                                           int64_t ne3, size_t nb1, size_t nb2, size_t nb3, size_t offset);
/* axis0 says where dimension 0 of a goes, not which dimension is taken for position 0. With ne =
   {2, 3, 5, 1} and axes 1, 2, 0, 3 the result is {5, 2, 3, 1}. The four axes must be different.
   Sizes and strides move together, so the data stays in place and the result is usually not
   contiguous. */
GGML_API struct ggml_tensor * ggml_permute(struct ggml_context * ctx, struct ggml_tensor * a, int axis0, int axis1, int axis2, int axis3);
GGML_API struct ggml_tensor * ggml_transpose(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_get_rows(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_get_rows_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * c);
GGML_API struct ggml_tensor * ggml_diag(struct ggml_context * ctx, struct ggml_tensor * a);
/* Sets the elements to the right of a shifted diagonal to minus infinity: column i of row j is
   masked when i > n_past + j. With n_past = 2, row 0 keeps columns 0 to 2. A softmax afterwards
   gives the masked positions weight zero. */
GGML_API struct ggml_tensor * ggml_diag_mask_inf(struct ggml_context * ctx, struct ggml_tensor * a, int n_past);
GGML_API struct ggml_tensor * ggml_diag_mask_inf_inplace(struct ggml_context * ctx, struct ggml_tensor * a, int n_past);
GGML_API struct ggml_tensor * ggml_diag_mask_zero(struct ggml_context * ctx, struct ggml_tensor * a, int n_past);
GGML_API struct ggml_tensor * ggml_diag_mask_zero_inplace(struct ggml_context * ctx, struct ggml_tensor * a, int n_past);
GGML_API struct ggml_tensor * ggml_set(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                       size_t nb1, size_t nb2, size_t nb3, size_t offset);
/* Takes the same region arguments as ggml_acc_inplace, but replaces the values there by those of b
   instead of adding to them. */
GGML_API struct ggml_tensor * ggml_set_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                               size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_API struct ggml_tensor * ggml_set_1d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, size_t offset);
GGML_API struct ggml_tensor * ggml_set_1d_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, size_t offset);
GGML_API struct ggml_tensor * ggml_set_2d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, size_t nb1, size_t offset);
GGML_API struct ggml_tensor * ggml_set_2d_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, size_t nb1, size_t offset);

/* normalisation */
GGML_API struct ggml_tensor * ggml_norm(struct ggml_context * ctx, struct ggml_tensor * a, float eps);
GGML_API struct ggml_tensor * ggml_norm_inplace(struct ggml_context * ctx, struct ggml_tensor * a, float eps);
/* Divides each row by the root of its mean square without subtracting the mean, which ggml_norm
   does. eps is added under the root, so a row of zeros does not lead to division by zero. */
GGML_API struct ggml_tensor * ggml_rms_norm(struct ggml_context * ctx, struct ggml_tensor * a, float eps);
GGML_API struct ggml_tensor * ggml_rms_norm_inplace(struct ggml_context * ctx, struct ggml_tensor * a, float eps);
GGML_API struct ggml_tensor * ggml_rms_norm_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, float eps);
GGML_API struct ggml_tensor * ggml_group_norm(struct ggml_context * ctx, struct ggml_tensor * a, int n_groups);
GGML_API struct ggml_tensor * ggml_group_norm_inplace(struct ggml_context * ctx, struct ggml_tensor * a, int n_groups);

/* matrix products */
GGML_API struct ggml_tensor * ggml_mul_mat(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
/* a is the product node returned by ggml_mul_mat, not one of its operands. The setting is stored
   in the node, so it must be made before the graph is computed. */
GGML_API void ggml_mul_mat_set_prec(struct ggml_tensor * a, enum ggml_prec prec);
/* The matrices, ids and b share the GGML_MAX_SRC operand slots of the node. With ten slots, two of
   them taken by ids and b, at most eight matrices fit. */
GGML_API struct ggml_tensor * ggml_mul_mat_id(struct ggml_context * ctx, struct ggml_tensor * const as[], int n_as,
                                              struct ggml_tensor * ids, int id, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_out_prod(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);

/* softmax */
GGML_API struct ggml_tensor * ggml_soft_max(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_soft_max_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
/* Computes the softmax of a * scale + mask, in that order, so the mask is not scaled. A null mask
   means none is added. */
GGML_API struct ggml_tensor * ggml_soft_max_ext(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * mask, float scale);
GGML_API struct ggml_tensor * ggml_soft_max_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_soft_max_back_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);

/* rotary position embedding, ALiBi, clamp */
GGML_API struct ggml_tensor * ggml_rope(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                        int n_dims, int mode, int n_ctx);
/* b holds the positions as integers, one for each entry of a's dimension 2; they are data and can
   change between runs of the same graph, while n_dims and mode are fixed in the node. */
GGML_API struct ggml_tensor * ggml_rope_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                int n_dims, int mode, int n_ctx);
GGML_API struct ggml_tensor * ggml_rope_custom(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                               int n_dims, int mode, int n_ctx, int n_orig_ctx, float freq_base,
                                               float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                               float beta_slow);
GGML_API struct ggml_tensor * ggml_rope_custom_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                       int n_dims, int mode, int n_ctx, int n_orig_ctx, float freq_base,
                                                       float freq_scale, float ext_factor, float attn_factor,
                                                       float beta_fast, float beta_slow);
GGML_API struct ggml_tensor * ggml_rope_xpos_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                     int n_dims, float base, bool down);
/* Undoes the rotation for gradients. It has to receive the same settings as the forward node;
   otherwise the angles differ and the gradient is wrong. */
GGML_API struct ggml_tensor * ggml_rope_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                             int n_dims, int mode, int n_ctx, int n_orig_ctx, float freq_base,
                                             float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                             float beta_slow, float xpos_base, bool xpos_down);
/* YaRN correction range: dims[0] start, dims[1] end. */
GGML_API void ggml_rope_yarn_corr_dims(int n_dims, int n_orig_ctx, float freq_base, float beta_fast, float beta_slow,
                                       float dims[2]);
GGML_API struct ggml_tensor * ggml_alibi(struct ggml_context * ctx, struct ggml_tensor * a, int n_past, int n_head, float bias_max);
GGML_API struct ggml_tensor * ggml_clamp(struct ggml_context * ctx, struct ggml_tensor * a, float min, float max);

/* convolution, pooling, resampling */
GGML_API struct ggml_tensor * ggml_im2col(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                          int s0, int s1, int p0, int p1, int d0, int d1, bool is_2D);
/* In these functions a is the kernel and b the data; s is the stride, p the padding on each side
   and d the dilation. The output length is (n + 2p - d(k - 1) - 1) / s + 1: for n = 10, k = 3, s =
   1, p = 1 and d = 1 it is 10. */
GGML_API struct ggml_tensor * ggml_conv_1d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                           int s0, int p0, int d0);
/* Sets the padding to half the kernel length, 1 for a kernel of 3, which together with stride 1
   and dilation 1 preserves the length for odd kernels. */
GGML_API struct ggml_tensor * ggml_conv_1d_ph(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s, int d);
GGML_API struct ggml_tensor * ggml_conv_2d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                           int s0, int s1, int p0, int p1, int d0, int d1);
/* Stride equal to the kernel size and no padding, so the input is cut into patches that do not
   overlap. */
GGML_API struct ggml_tensor * ggml_conv_2d_sk_p0(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_conv_2d_s1_ph(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_conv_depthwise_2d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                     int s0, int s1, int p0, int p1, int d0, int d1);
GGML_API struct ggml_tensor * ggml_conv_transpose_1d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                     int s0, int p0, int d0);
GGML_API struct ggml_tensor * ggml_conv_transpose_2d_p0(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int stride);
GGML_API struct ggml_tensor * ggml_pool_1d(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_op_pool op,
                                           int k0, int s0, int p0);
/* The paddings are floats here but ints in ggml_pool_1d. */
GGML_API struct ggml_tensor * ggml_pool_2d(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_op_pool op,
                                           int k0, int k1, int s0, int s1, float p0, float p1);
/* Each argument is the number of elements by which that dimension grows, not its new size. */
GGML_API struct ggml_tensor * ggml_pad(struct ggml_context * ctx, struct ggml_tensor * a, int p0, int p1, int p2, int p3);
GGML_API struct ggml_tensor * ggml_upscale(struct ggml_context * ctx, struct ggml_tensor * a, int scale_factor);

/* sorting */
GGML_API struct ggml_tensor * ggml_argsort(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_sort_order order);
/* Gives the positions of the k largest values in each row, not the values themselves. It sorts
   whole rows and takes the first k entries, so k may not exceed the row length. */
GGML_API struct ggml_tensor * ggml_top_k(struct ggml_context * ctx, struct ggml_tensor * a, int k);

/* fused attention and feed-forward */
GGML_API struct ggml_tensor * ggml_flash_attn(struct ggml_context * ctx, struct ggml_tensor * q, struct ggml_tensor * k,
                                              struct ggml_tensor * v, bool masked);
GGML_API struct ggml_tensor * ggml_flash_attn_back(struct ggml_context * ctx, struct ggml_tensor * q, struct ggml_tensor * k,
                                                   struct ggml_tensor * v, struct ggml_tensor * d, bool masked);
GGML_API struct ggml_tensor * ggml_flash_ff(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b0,
                                            struct ggml_tensor * b1, struct ggml_tensor * c0, struct ggml_tensor * c1);

/* windows and relative positions */
GGML_API struct ggml_tensor * ggml_win_part(struct ggml_context * ctx, struct ggml_tensor * a, int w);
/* w0 and h0 are the width and height before partitioning. They are needed because the windows may
   include padding, which is dropped here, and the original size cannot be recovered from the
   windows. */
GGML_API struct ggml_tensor * ggml_win_unpart(struct ggml_context * ctx, struct ggml_tensor * a, int w0, int h0, int w);
GGML_API struct ggml_tensor * ggml_get_rel_pos(struct ggml_context * ctx, struct ggml_tensor * a, int qh, int kh);
GGML_API struct ggml_tensor * ggml_add_rel_pos(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * pw, struct ggml_tensor * ph);
GGML_API struct ggml_tensor * ggml_add_rel_pos_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * pw, struct ggml_tensor * ph);

/* caller-supplied functions */
typedef void (*ggml_unary_op_f32_t)(const int, float *, const float *);
/* The int is the number of elements, followed by the destination and then the sources. The
   function sees one stretch of floats at a time and knows neither its position nor the tensor's
   shape. */
typedef void (*ggml_binary_op_f32_t)(const int, float *, const float *, const float *);
typedef void (*ggml_custom1_op_f32_t)(struct ggml_tensor *, const struct ggml_tensor *);
typedef void (*ggml_custom2_op_f32_t)(struct ggml_tensor *, const struct ggml_tensor *, const struct ggml_tensor *);
typedef void (*ggml_custom3_op_f32_t)(struct ggml_tensor *, const struct ggml_tensor *, const struct ggml_tensor *,
                                      const struct ggml_tensor *);
/* Called once for each task, with ith running from 0 to nth - 1; the function must divide the work
   itself so that tasks write to separate parts. For 10 rows and 4 tasks, (10 + 3) / 4 = 3 rows per
   task gives 0-2, 3-5, 6-8 and 9. Without such a split each task would do everything. */
typedef void (*ggml_custom1_op_t)(struct ggml_tensor * dst, const struct ggml_tensor * a, int ith, int nth, void * userdata);
typedef void (*ggml_custom2_op_t)(struct ggml_tensor * dst, const struct ggml_tensor * a, const struct ggml_tensor * b,
                                  int ith, int nth, void * userdata);
typedef void (*ggml_custom3_op_t)(struct ggml_tensor * dst, const struct ggml_tensor * a, const struct ggml_tensor * b,
                                  const struct ggml_tensor * c, int ith, int nth, void * userdata);

GGML_API struct ggml_tensor * ggml_map_unary_f32(struct ggml_context * ctx, struct ggml_tensor * a, ggml_unary_op_f32_t fun);
GGML_API struct ggml_tensor * ggml_map_unary_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a, ggml_unary_op_f32_t fun);
GGML_API struct ggml_tensor * ggml_map_binary_f32(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, ggml_binary_op_f32_t fun);
GGML_API struct ggml_tensor * ggml_map_binary_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, ggml_binary_op_f32_t fun);
GGML_API struct ggml_tensor * ggml_map_custom1_f32(struct ggml_context * ctx, struct ggml_tensor * a, ggml_custom1_op_f32_t fun);
GGML_API struct ggml_tensor * ggml_map_custom1_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a, ggml_custom1_op_f32_t fun);
GGML_API struct ggml_tensor * ggml_map_custom2_f32(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, ggml_custom2_op_f32_t fun);
GGML_API struct ggml_tensor * ggml_map_custom2_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, ggml_custom2_op_f32_t fun);
GGML_API struct ggml_tensor * ggml_map_custom3_f32(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                   struct ggml_tensor * c, ggml_custom3_op_f32_t fun);
GGML_API struct ggml_tensor * ggml_map_custom3_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                           struct ggml_tensor * c, ggml_custom3_op_f32_t fun);
/* n_tasks is a fixed number or GGML_N_TASKS_MAX. Use 1 for a function that ignores ith and nth.
   The function pointer and userdata are used when the graph is computed, so what userdata points
   to must still exist then. */
GGML_API struct ggml_tensor * ggml_map_custom1(struct ggml_context * ctx, struct ggml_tensor * a, ggml_custom1_op_t fun,
                                               int n_tasks, void * userdata);
GGML_API struct ggml_tensor * ggml_map_custom1_inplace(struct ggml_context * ctx, struct ggml_tensor * a, ggml_custom1_op_t fun,
                                                       int n_tasks, void * userdata);
GGML_API struct ggml_tensor * ggml_map_custom2(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                               ggml_custom2_op_t fun, int n_tasks, void * userdata);
GGML_API struct ggml_tensor * ggml_map_custom2_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                       ggml_custom2_op_t fun, int n_tasks, void * userdata);
GGML_API struct ggml_tensor * ggml_map_custom3(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                               struct ggml_tensor * c, ggml_custom3_op_t fun, int n_tasks, void * userdata);
GGML_API struct ggml_tensor * ggml_map_custom3_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                       struct ggml_tensor * c, ggml_custom3_op_t fun, int n_tasks, void * userdata);

/* loss */
GGML_API struct ggml_tensor * ggml_cross_entropy_loss(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_cross_entropy_loss_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                           struct ggml_tensor * c);


/* ---- graphs ---- */
GGML_API size_t ggml_graph_overhead(void);
/* Pass the same size and grads as to ggml_new_graph_custom: both decide how much room the arrays
   take in the pool, so a mismatch makes the estimate for mem_size wrong. */
GGML_API size_t ggml_graph_overhead_custom(size_t size, bool grads);
GGML_API struct ggml_cgraph * ggml_new_graph(struct ggml_context * ctx);
GGML_API struct ggml_cgraph * ggml_new_graph_custom(struct ggml_context * ctx, size_t size, bool grads);
GGML_API struct ggml_cgraph * ggml_graph_dup(struct ggml_context * ctx, struct ggml_cgraph * cgraph);
/* Returned by value, but its arrays are those of cgraph, so it covers nodes i0 to i1 - 1 without
   copying and may not outlive the original. It serves to compute a graph in pieces. */
GGML_API struct ggml_cgraph   ggml_graph_view(struct ggml_cgraph * cgraph, int i0, int i1);
/* The source comes first, unlike memcpy. dst must have enough capacity for the nodes and leafs of
   src. */
GGML_API void ggml_graph_cpy(struct ggml_cgraph * src, struct ggml_cgraph * dst);
/* Sets the gradients to zero and keeps the nodes; ggml_graph_clear, by contrast, empties the graph
   so that it can be built anew in the same memory. */
GGML_API void ggml_graph_reset(struct ggml_cgraph * cgraph);
GGML_API void ggml_graph_clear(struct ggml_cgraph * cgraph);
/* Appends tensor after everything it depends on, skipping what the graph already contains. Call it
   once per result wanted: for two outputs sharing a layer, the second call adds just the nodes the
   first did not. */
GGML_API void ggml_build_forward_expand(struct ggml_cgraph * cgraph, struct ggml_tensor * tensor);
GGML_API struct ggml_tensor * ggml_graph_get_tensor(struct ggml_cgraph * cgraph, const char * name);


/* ---- planning and execution ---- */
/* Plans a run: the task count of every node and the work buffer the graph needs.
 * n_threads <= 0 means GGML_DEFAULT_N_THREADS. The caller supplies work_data before computing. */
GGML_API struct ggml_cplan ggml_graph_plan(const struct ggml_cgraph * cgraph, int n_threads);
/* Computes the graph on cplan->n_threads threads (the caller is one of them);
 * GGML_EXIT_SUCCESS, or GGML_EXIT_ABORTED when the abort callback stopped the run. */
GGML_API int  ggml_graph_compute(struct ggml_cgraph * cgraph, struct ggml_cplan * cplan);
/* Plans, places the work buffer in ctx and computes. */
GGML_API void ggml_graph_compute_with_ctx(struct ggml_context * ctx, struct ggml_cgraph * cgraph, int n_threads);

/* NUMA: discovers the layout once; workers are then pinned to the CPUs of one node. */
GGML_API void ggml_numa_init(void);
GGML_API bool ggml_is_numa(void);

GGML_API void    ggml_time_init(void);
GGML_API int64_t ggml_time_ms(void);
GGML_API int64_t ggml_time_us(void);
GGML_API int64_t ggml_cycles(void);
GGML_API int64_t ggml_cycles_per_ms(void);

/* What this build uses and this machine runs: 0 or 1. */
GGML_API int ggml_cpu_has_avx(void);
GGML_API int ggml_cpu_has_avx_vnni(void);
GGML_API int ggml_cpu_has_avx2(void);
GGML_API int ggml_cpu_has_avx512(void);
GGML_API int ggml_cpu_has_avx512_vbmi(void);
GGML_API int ggml_cpu_has_avx512_vnni(void);
GGML_API int ggml_cpu_has_fma(void);
GGML_API int ggml_cpu_has_neon(void);
GGML_API int ggml_cpu_has_arm_fma(void);
GGML_API int ggml_cpu_has_metal(void);
GGML_API int ggml_cpu_has_f16c(void);
GGML_API int ggml_cpu_has_fp16_va(void);
GGML_API int ggml_cpu_has_wasm_simd(void);
GGML_API int ggml_cpu_has_blas(void);
GGML_API int ggml_cpu_has_cublas(void);
GGML_API int ggml_cpu_has_clblast(void);
GGML_API int ggml_cpu_has_vulkan(void);
GGML_API int ggml_cpu_has_gpublas(void);
GGML_API int ggml_cpu_has_sse3(void);
GGML_API int ggml_cpu_has_ssse3(void);
GGML_API int ggml_cpu_has_vsx(void);


/* ---- automatic differentiation and optimisers ---- */
/* Appends to gb the gradient expressions of gf's parameters (tensors marked with ggml_set_param).
 * With keep, the forward nodes' gradients existing before the call are left untouched. */
GGML_API void ggml_build_backward_expand(struct ggml_context * ctx, struct ggml_cgraph * gf, struct ggml_cgraph * gb,
                                         bool keep);
/* As above, but the backward nodes recompute the forward values they need from the checkpoints;
 * gb_tmp is scratch room for the forward nodes and the whole backward pass. */
GGML_API void ggml_build_backward_gradient_checkpointing(struct ggml_context * ctx, struct ggml_cgraph * gf,
                                                         struct ggml_cgraph * gb, struct ggml_cgraph * gb_tmp,
                                                         struct ggml_tensor ** checkpoints, int n_checkpoints);

/* Selects which of the two nested parameter blocks in ggml_opt_params applies. */
enum ggml_opt_type {
    GGML_OPT_KIND_ADAM  = 0,
    GGML_OPT_KIND_LBFGS = 1,
};

/* Conditions for accepting a step. Armijo asks for a sufficient decrease of the loss, Wolfe also
   demands that the downward slope has flattened enough, and the strong form bounds the slope's
   absolute value, which also rejects steps that climb steeply past a minimum. */
enum ggml_linesearch {
    GGML_LS_ARMIJO       = 0,
    GGML_LS_WOLFE        = 1,
    GGML_LS_STRONG_WOLFE = 2,
};

/* Results of two origins share this enum: outcomes of the optimiser are 0 or positive, line-search
   failures negative. The positive values are not consecutive, 4 being unused, so they should not
   index a table. */
enum ggml_opt_result {
    GGML_OPT_RESULT_OK            = 0,  /* converged, or stopped by a convergence test */
    GGML_OPT_RESULT_NOT_CONVERGED = 1,  /* iteration limit reached */
    GGML_OPT_RESULT_NO_CONTEXT    = 2,
    GGML_OPT_RESULT_BAD_WOLFE     = 3,
    GGML_OPT_RESULT_CANCELLED     = 5,

    /* line-search failures, passed through by L-BFGS */
    GGML_LS_NOT_DESCENT     = -128,
    GGML_LS_STEP_TOO_SMALL  = -127,
    GGML_LS_STEP_TOO_LARGE  = -126,
    GGML_LS_TOO_MANY_TRIALS = -125,
    GGML_LS_BAD_STEP        = -124,
};

/* Called before every accumulation step with its index; may change the schedule and set *cancel. */
typedef void (*ggml_opt_callback)(void * data, int accum_step, float * schedule, bool * cancel);

/* Best obtained from ggml_opt_default_params and then adjusted, since a zeroed record would carry
   zero limits and rates. The adam and lbfgs blocks are separate members, not a union, so filling
   one does not disturb the other. */
struct ggml_opt_params {
    enum ggml_opt_type type;
    uint64_t graph_size;   /* node capacity of the forward graph built by ggml_opt_resume */
    int32_t n_threads;
    int32_t past_window;   /* past-loss window of the delta test; 0 disables it */
    /* Threshold for the change of the loss over past_window iterations; without effect when the
       window is 0. */
    float   past_delta;
    int32_t patience;      /* iterations without improvement before stopping; 0 disables it */
    bool    print_forward;
    bool    print_backward;
    /* Gradients of several evaluations are combined before one update, which imitates a larger
       batch without the memory for it. The callback runs before each of these steps and can load
       the next part of the data. */
    int32_t accum_steps;   /* gradient-accumulation steps per evaluation; below 1 counts as 1 */

    struct {
        int32_t iterations;
        float   schedule;       /* learning-rate multiplier (a callback may change it) */
        float   weight_decay;   /* 0 disables it */
        int32_t decay_min_dims; /* parameters with fewer dimensions are not decayed */
        float   learning_rate;
        float   beta1;
        float   beta2;
        float   epsilon;
        float   f_tolerance;    /* relative loss-change tolerance */
        float   g_tolerance;    /* stored only */
        float   grad_clip;      /* gradient-norm clip; 0 disables it */
    } adam;

    struct {
        int32_t memory;         /* stored correction pairs */
        int32_t iterations;     /* 0: unlimited */
        int32_t max_trials;     /* evaluations per line search */
        float   epsilon;        /* gradient-norm convergence tolerance */
        float   decrease_tol;   /* sufficient decrease (Armijo) */
        /* Should lie between decrease_tol and 1, the range in which a step meeting both Wolfe
           conditions is known to exist for a smooth loss bounded below. */
        float   wolfe;          /* curvature */
        float   min_step;
        float   max_step;
        enum ggml_linesearch search_kind;
    } lbfgs;
};

/* State that lives across calls, so training can go on where it stopped: ggml_opt_init sets it up,
   and each ggml_opt_resume or ggml_opt_resume_g continues from it. The moments and stored
   corrections belong to one set of parameters of param_count values in total and cannot be reused
   for another. */
struct ggml_opt_context {
    struct ggml_context * ctx;
    struct ggml_opt_params params;

    int32_t iteration;
    int64_t param_count;

    bool fresh;

    float loss_before;
    float loss_after;

    struct {
        struct ggml_tensor * g;  /* accumulated gradient */
        struct ggml_tensor * m;  /* first moment */
        struct ggml_tensor * v;  /* second moment */
        struct ggml_tensor * past_losses;
        float   best_loss;
        float   prev_loss;
        int32_t stall_count;
    } adam;

    struct {
        struct ggml_tensor * x;
        struct ggml_tensor * x_prev;
        struct ggml_tensor * g;
        struct ggml_tensor * g_prev;
        struct ggml_tensor * dir;
        struct ggml_tensor * past_losses;
        struct ggml_tensor * mem_alpha;
        struct ggml_tensor * mem_ys;
        /* Together with mem_y this is the limited memory of L-BFGS: past parameter changes and the
           matching gradient changes, from which the search direction is built without a full
           Hessian. Each needs room for memory vectors of param_count values, so the setting has a
           direct cost in memory. */
        struct ggml_tensor * mem_s;
        struct ggml_tensor * mem_y;
        float   best_loss;
        float   step;
        int32_t j;
        int32_t k;
        int32_t end;
        int32_t stall_count;
    } lbfgs;
};

GGML_API struct ggml_opt_params ggml_opt_default_params(enum ggml_opt_type type);
GGML_API enum ggml_opt_result ggml_opt(struct ggml_context * ctx, struct ggml_opt_params params, struct ggml_tensor * f);
/* nx is the number of values in all parameters together; the state tensors are sized by it, so it
   must match the parameters found in the graph later. */
GGML_API void ggml_opt_init(struct ggml_context * ctx, struct ggml_opt_context * opt, struct ggml_opt_params params,
                            int64_t nx);
/* Builds the forward and backward graphs for f itself and then optimises. With graphs already at
   hand, or when a callback is needed, use ggml_opt_resume_g. */
GGML_API enum ggml_opt_result ggml_opt_resume(struct ggml_context * ctx, struct ggml_opt_context * opt,
                                              struct ggml_tensor * f);
/* f must be a single value, the loss. gb has to contain the forward nodes as well as the
   gradients, because computing it must yield both the loss and the gradients. */
GGML_API enum ggml_opt_result ggml_opt_resume_g(struct ggml_context * ctx, struct ggml_opt_context * opt,
                                                struct ggml_tensor * f, struct ggml_cgraph * gf,
                                                struct ggml_cgraph * gb, ggml_opt_callback callback,
                                                void * callback_data);


/* ---- graph files and drawings ---- */
/* Writes the graph with its leafs' data to fname and a listing to standard output. A graph that
 * refers to a tensor outside itself is refused before anything is written. */
GGML_API void ggml_graph_export(const struct ggml_cgraph * cgraph, const char * fname);
/* Rebuilds an exported graph: leaf data lives in *ctx_data, nodes in *ctx_eval (both handed out,
 * also on failure, for the caller to free). NULL with a message on a bad or damaged file. */
GGML_API struct ggml_cgraph * ggml_graph_import(const char * fname, struct ggml_context ** ctx_data,
                                                struct ggml_context ** ctx_eval);
GGML_API void ggml_graph_print(const struct ggml_cgraph * cgraph);
/* Graphviz description of gb; gf, when given, tells which gradient nodes belong to the forward pass. */
GGML_API void ggml_graph_dump_dot(const struct ggml_cgraph * gb, const struct ggml_cgraph * gf, const char * filename);


/* ---- quantization entry points ---- */

/* Builds the lookup tables a lattice type (iq2_xxs, iq2_xs) needs; nothing for other types. */
GGML_API void ggml_quantize_init(enum ggml_type type);
/* Releases the lattice tables; call only once no quantization is running. */
GGML_API void ggml_quantize_free(void);
/* True for the types that cannot be quantized without importance weights. */
GGML_API bool ggml_quantize_requires_imatrix(enum ggml_type type);
/* Quantizes elements start ... start + nrows * n_per_row - 1 of the row-major float tensor src
 * into its place in dst (which points at the whole destination tensor). Returns the bytes
 * written, 0 for a type without a quantizer. Several threads may quantize disjoint chunks. */
GGML_API size_t ggml_quantize_chunk(enum ggml_type type, const float * src, void * dst, int start, int nrows,
                                    int n_per_row, int64_t * hist, const float * imatrix);
/* n floats as rows of k with the reference quantizer, counting the codes into the 16 buckets of
 * hist (added to, never cleared; null skips the counting). */
GGML_API size_t ggml_quantize_q4_0(const float * src, void * dst, int n, int k, int64_t * hist);
/* k is the row length: n = 4096 with k = 512 means 8 rows. k must be a multiple of the 32-value
   block, and n of k. */
GGML_API size_t ggml_quantize_q4_1(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_API size_t ggml_quantize_q5_0(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_API size_t ggml_quantize_q5_1(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_API size_t ggml_quantize_q8_0(const float * src, void * dst, int n, int k, int64_t * hist);


/* ---- GGUF container ---- */

enum gguf_type {
    /* These numbers are part of the GGUF format and stand in files before each value, so they
       cannot be renumbered. New types go at the end, as the 64-bit ones after the array show. They
       are separate from ggml_type: 8 is a string here and Q8_0 there. */
    GGUF_TYPE_UINT8   = 0,
    GGUF_TYPE_INT8    = 1,
    GGUF_TYPE_UINT16  = 2,
    GGUF_TYPE_INT16   = 3,
    GGUF_TYPE_UINT32  = 4,
    GGUF_TYPE_INT32   = 5,
    GGUF_TYPE_FLOAT32 = 6,
    GGUF_TYPE_BOOL    = 7,
    /* Strings and arrays have no fixed size, so code that computes offsets from a size per type
       must treat both separately. */
    GGUF_TYPE_STRING  = 8,
    GGUF_TYPE_ARRAY   = 9,
    GGUF_TYPE_UINT64  = 10,
    GGUF_TYPE_INT64   = 11,
    GGUF_TYPE_FLOAT64 = 12,
    GGUF_TYPE_COUNT,
};

struct gguf_context;

/* With ctx null the file's descriptions are read and no tensors are created. With ctx set and
   no_alloc true, the tensors have shape and type but no data, and the caller loads that using the
   offsets in the file. */
struct gguf_init_params {
    bool no_alloc;
    /* when not NULL, receives a new tensor context holding one tensor per tensor description */
    struct ggml_context ** ctx;
};

/* Starting point for writing a file: add pairs and tensors, then call gguf_write_to_file. */
GGML_API struct gguf_context * gguf_init_empty(void);
GGML_API struct gguf_context * gguf_init_from_file(const char * fname, struct gguf_init_params params);
/* Strings and array pointers obtained from the getters belong to the context and are invalid after
   this. A tensor context handed out through gguf_init_params is separate and has to be freed with
   ggml_free. */
GGML_API void gguf_free(struct gguf_context * ctx);

GGML_API const char * gguf_type_name(enum gguf_type type);

GGML_API int    gguf_get_version    (const struct gguf_context * ctx);
GGML_API size_t gguf_get_alignment  (const struct gguf_context * ctx);
/* Start of the tensor data within the file. A tensor lies at this position plus its
   gguf_get_tensor_offset; leaving out either part reads from the wrong place. */
GGML_API size_t gguf_get_data_offset(const struct gguf_context * ctx);
GGML_API void * gguf_get_data       (const struct gguf_context * ctx);

GGML_API int          gguf_get_n_kv(const struct gguf_context * ctx);
/* Gives -1 for a missing key. Check this before passing the result to a getter, which expects a
   valid index. */
GGML_API int          gguf_find_key(const struct gguf_context * ctx, const char * key);
GGML_API const char * gguf_get_key (const struct gguf_context * ctx, int key_id);

GGML_API enum gguf_type gguf_get_kv_type (const struct gguf_context * ctx, int key_id);
/* Element type of an array; meaningful when gguf_get_kv_type says GGUF_TYPE_ARRAY. */
GGML_API enum gguf_type gguf_get_arr_type(const struct gguf_context * ctx, int key_id);

/* The value getters do not convert: the suffix must match the stored type exactly, so a value
   written as UINT32 cannot be read with the i32 or u64 getter. Query gguf_get_kv_type when the
   writer's choice is not certain. */
GGML_API uint8_t      gguf_get_val_u8  (const struct gguf_context * ctx, int key_id);
GGML_API int8_t       gguf_get_val_i8  (const struct gguf_context * ctx, int key_id);
GGML_API uint16_t     gguf_get_val_u16 (const struct gguf_context * ctx, int key_id);
GGML_API int16_t      gguf_get_val_i16 (const struct gguf_context * ctx, int key_id);
GGML_API uint32_t     gguf_get_val_u32 (const struct gguf_context * ctx, int key_id);
GGML_API int32_t      gguf_get_val_i32 (const struct gguf_context * ctx, int key_id);
GGML_API float        gguf_get_val_f32 (const struct gguf_context * ctx, int key_id);
GGML_API uint64_t     gguf_get_val_u64 (const struct gguf_context * ctx, int key_id);
GGML_API int64_t      gguf_get_val_i64 (const struct gguf_context * ctx, int key_id);
GGML_API double       gguf_get_val_f64 (const struct gguf_context * ctx, int key_id);
GGML_API bool         gguf_get_val_bool(const struct gguf_context * ctx, int key_id);
GGML_API const char * gguf_get_val_str (const struct gguf_context * ctx, int key_id);
GGML_API const void * gguf_get_val_data(const struct gguf_context * ctx, int key_id);
GGML_API int          gguf_get_arr_n   (const struct gguf_context * ctx, int key_id);
/* For arrays of fixed-size elements, to be read according to gguf_get_arr_type. Strings are
   fetched one by one with gguf_get_arr_str instead. */
GGML_API const void * gguf_get_arr_data(const struct gguf_context * ctx, int key_id);
GGML_API const char * gguf_get_arr_str (const struct gguf_context * ctx, int key_id, int i);

GGML_API int            gguf_get_n_tensors    (const struct gguf_context * ctx);
GGML_API int            gguf_find_tensor      (const struct gguf_context * ctx, const char * name);
/* Relative to the data section, not to the start of the file, and a multiple of the alignment.
   With alignment 32, a first tensor of 100 bytes puts the second at 128. */
GGML_API size_t         gguf_get_tensor_offset(const struct gguf_context * ctx, int i);
GGML_API const char *   gguf_get_tensor_name  (const struct gguf_context * ctx, int i);
GGML_API enum ggml_type gguf_get_tensor_type  (const struct gguf_context * ctx, int i);

/* The setters replace the value when the key exists and add a pair otherwise. The suffix fixes the
   type in the file, and readers must use the matching getter. */
GGML_API void gguf_set_val_u8  (struct gguf_context * ctx, const char * key, uint8_t  val);
GGML_API void gguf_set_val_i8  (struct gguf_context * ctx, const char * key, int8_t   val);
GGML_API void gguf_set_val_u16 (struct gguf_context * ctx, const char * key, uint16_t val);
GGML_API void gguf_set_val_i16 (struct gguf_context * ctx, const char * key, int16_t  val);
GGML_API void gguf_set_val_u32 (struct gguf_context * ctx, const char * key, uint32_t val);
GGML_API void gguf_set_val_i32 (struct gguf_context * ctx, const char * key, int32_t  val);
GGML_API void gguf_set_val_f32 (struct gguf_context * ctx, const char * key, float    val);
GGML_API void gguf_set_val_u64 (struct gguf_context * ctx, const char * key, uint64_t val);
GGML_API void gguf_set_val_i64 (struct gguf_context * ctx, const char * key, int64_t  val);
GGML_API void gguf_set_val_f64 (struct gguf_context * ctx, const char * key, double   val);
GGML_API void gguf_set_val_bool(struct gguf_context * ctx, const char * key, bool     val);
GGML_API void gguf_set_val_str (struct gguf_context * ctx, const char * key, const char * val);
GGML_API void gguf_set_arr_data(struct gguf_context * ctx, const char * key, enum gguf_type type, const void * data, int n);
GGML_API void gguf_set_arr_str (struct gguf_context * ctx, const char * key, const char ** data, int n);
/* copies every pair of src into ctx */
GGML_API void gguf_set_kv(struct gguf_context * ctx, const struct gguf_context * src);

GGML_API void gguf_add_tensor(struct gguf_context * ctx, const struct ggml_tensor * tensor);
/* A new type changes the tensor's size and so the offsets of all tensors after it. Going from F32
   to a type with 18 bytes per 32 values, 1024 values shrink from 4096 to 576 bytes, and the next
   offset falls by 3520. Set the data after changing the type. */
GGML_API void gguf_set_tensor_type(struct gguf_context * ctx, const char * name, enum ggml_type type);
/* size must be the byte count for the tensor's current type, since this is how much will be taken
   from data. */
GGML_API void gguf_set_tensor_data(struct gguf_context * ctx, const char * name, const void * data, size_t size);

/* true when the whole file was written and closed */
GGML_API bool   gguf_write_to_file(const struct gguf_context * ctx, const char * fname, bool only_meta);
/* header, pairs, tensor infos and the padding after them */
GGML_API size_t gguf_get_meta_size(const struct gguf_context * ctx);
/* data must have room for gguf_get_meta_size bytes. The pair allows writing a file in steps:
   reserve that many bytes, write tensors as they are produced, then return to the start and fill
   in the metadata. Adding pairs or tensors in between changes the size and breaks this. */
GGML_API void   gguf_get_meta_data(const struct gguf_context * ctx, void * data);


#ifdef __cplusplus
}
#endif

#endif /* GGML_H */
