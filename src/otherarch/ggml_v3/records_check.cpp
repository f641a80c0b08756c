// The v3 records are distinct types laid out exactly like the current library's, and its
// enumerators carry the same values: files, callers and pool accounting rely on both.
#include <cstddef>

#include "ggml.h"
#include "ggml_v3.h"
#include "otherarch/ggml_v3/ggml_v3-impl.h"

// Pastes the name onto both prefixes, so SAME_VALUE(TYPE_F32) compares GGML_V3_TYPE_F32 with
// GGML_TYPE_F32. The casts to int let enumerators of two unrelated enum types be compared, and a
// mismatch stops the build with the bare name as its message.
#define SAME_VALUE(name) static_assert((int)GGML_V3_##name == (int)GGML_##name, #name)
// Compares a field's offset and size but not its type, since pointers to each library's own
// records differ in type yet occupy the same bytes. The null pointer is never followed: sizeof
// does not evaluate its operand.
#define SAME_FIELD(record, field)                                                                      \
    static_assert(offsetof(struct ggml_v3_##record, field) == offsetof(struct ggml_##record, field) &&  \
                      sizeof(((struct ggml_v3_##record *)0)->field) == sizeof(((struct ggml_##record *)0)->field), \
                  #record "." #field)

// The literal catches a change made to both libraries at once, which the comparison alone would
// accept. The total also catches an appended field that the field checks below do not name.
static_assert(sizeof(struct ggml_v3_tensor) == 368 && sizeof(struct ggml_v3_tensor) == sizeof(struct ggml_tensor),
              "ggml_v3_tensor is 368 bytes");
static_assert(sizeof(struct ggml_v3_object) == 32 && sizeof(struct ggml_v3_object) == sizeof(struct ggml_object),
              "ggml_v3_object is 32 bytes");
static_assert(sizeof(struct ggml_v3_object) + sizeof(struct ggml_v3_tensor) == 400, "tensor overhead is 400 bytes");
// With an alignment of 16, for example, 32 is 2 steps and 368 is 23. A record whose size was not a
// multiple would push whatever follows it off the boundary.
static_assert(sizeof(struct ggml_v3_object) % GGML_V3_MEM_ALIGN == 0 && sizeof(struct ggml_v3_tensor) % GGML_V3_MEM_ALIGN == 0,
              "payloads and tensor data after a record stay aligned");
static_assert(sizeof(struct ggml_v3_init_params) == sizeof(struct ggml_init_params), "init params");
static_assert(sizeof(struct ggml_v3_scratch) == sizeof(struct ggml_scratch), "scratch");

SAME_FIELD(tensor, type);
SAME_FIELD(tensor, backend);
SAME_FIELD(tensor, buffer);
SAME_FIELD(tensor, ne);
SAME_FIELD(tensor, nb);
SAME_FIELD(tensor, op);
SAME_FIELD(tensor, op_params);
SAME_FIELD(tensor, is_param);
SAME_FIELD(tensor, grad);
SAME_FIELD(tensor, src);
SAME_FIELD(tensor, perf_runs);
SAME_FIELD(tensor, perf_cycles);
SAME_FIELD(tensor, perf_time_us);
SAME_FIELD(tensor, view_src);
SAME_FIELD(tensor, view_offs);
SAME_FIELD(tensor, data);
SAME_FIELD(tensor, name);
SAME_FIELD(tensor, extra);
// Padding is checked like the data fields, so a new field carved out of it in one library shows up
// here although the record's total size stays the same.
SAME_FIELD(tensor, padding);
SAME_FIELD(object, offs);
SAME_FIELD(object, size);
SAME_FIELD(object, next);
SAME_FIELD(object, type);
// Equal total sizes would not reveal two fields of the same width trading places, so the small
// records are checked field by field too.
SAME_FIELD(init_params, mem_size);
SAME_FIELD(init_params, mem_buffer);
SAME_FIELD(init_params, no_alloc);
SAME_FIELD(scratch, offs);
SAME_FIELD(scratch, size);
SAME_FIELD(scratch, data);

// The context and the state are internal in both generations; these are the current library's
// figures (a test compares the records themselves).
static_assert(sizeof(struct ggml_v3_context) == 88, "ggml_v3_context is 88 bytes");
// The offsets add up on a 64-bit build: 20 plus a 4-byte count is 24, 40 plus a 24-byte scratch
// record is 64, and 64 plus another 24 is the full 88.
static_assert(offsetof(struct ggml_v3_context, n_objects) == 20 && offsetof(struct ggml_v3_context, objects_begin) == 24 &&
                  offsetof(struct ggml_v3_context, scratch) == 40 && offsetof(struct ggml_v3_context, scratch_save) == 64,
              "context fields");
static_assert(sizeof(struct ggml_v3_numa_nodes) == 8 * (512 * 4 + 4) + 8, "NUMA record");

// The field checks cover these limits only where they size an array inside a record. The alignment
// and the number of contexts leave no such trace, so they are compared directly.
static_assert(GGML_V3_MAX_DIMS == GGML_MAX_DIMS && GGML_V3_MAX_SRC == GGML_MAX_SRC &&
                  GGML_V3_MAX_CONTEXTS == GGML_MAX_CONTEXTS && GGML_V3_MAX_NAME == GGML_MAX_NAME &&
                  GGML_V3_MAX_OP_PARAMS == GGML_MAX_OP_PARAMS && GGML_V3_MEM_ALIGN == GGML_MEM_ALIGN,
              "the limits");

// Element types index type_traits in types.cpp by value, so a shifted enumerator would silently
// select another format's block size and row functions.
SAME_VALUE(TYPE_F32);
SAME_VALUE(TYPE_F16);
SAME_VALUE(TYPE_Q4_0);
SAME_VALUE(TYPE_Q4_1);
SAME_VALUE(TYPE_Q5_0);
SAME_VALUE(TYPE_Q5_1);
SAME_VALUE(TYPE_Q8_0);
SAME_VALUE(TYPE_Q8_1);
SAME_VALUE(TYPE_Q2_K);
SAME_VALUE(TYPE_Q3_K);
SAME_VALUE(TYPE_Q4_K);
SAME_VALUE(TYPE_Q5_K);
SAME_VALUE(TYPE_Q6_K);
SAME_VALUE(TYPE_Q8_K);
SAME_VALUE(TYPE_IQ2_XXS);
SAME_VALUE(TYPE_IQ2_XS);
SAME_VALUE(TYPE_I8);
SAME_VALUE(TYPE_I16);
SAME_VALUE(TYPE_I32);
// Equal counts make a type appended to just one library fail the build, even though no line here
// names it.
SAME_VALUE(TYPE_COUNT);
SAME_VALUE(FTYPE_UNKNOWN);
SAME_VALUE(FTYPE_ALL_F32);
SAME_VALUE(FTYPE_MOSTLY_F16);
SAME_VALUE(FTYPE_MOSTLY_Q4_0);
SAME_VALUE(FTYPE_MOSTLY_Q4_1);
SAME_VALUE(FTYPE_MOSTLY_Q4_1_SOME_F16);
SAME_VALUE(FTYPE_MOSTLY_Q8_0);
SAME_VALUE(FTYPE_MOSTLY_Q5_0);
SAME_VALUE(FTYPE_MOSTLY_Q5_1);
SAME_VALUE(FTYPE_MOSTLY_Q2_K);
SAME_VALUE(FTYPE_MOSTLY_Q3_K);
SAME_VALUE(FTYPE_MOSTLY_Q4_K);
SAME_VALUE(FTYPE_MOSTLY_Q5_K);
SAME_VALUE(FTYPE_MOSTLY_Q6_K);
SAME_VALUE(FTYPE_MOSTLY_IQ2_XXS);
SAME_VALUE(FTYPE_MOSTLY_IQ2_XS);
// Operation values are used as indices too: ggml_v3_op_name and ggml_v3_op_symbol look them up in
// op_table without any translation.
SAME_VALUE(OP_NONE);
SAME_VALUE(OP_DUP);
SAME_VALUE(OP_ADD);
SAME_VALUE(OP_ADD1);
SAME_VALUE(OP_ACC);
SAME_VALUE(OP_SUB);
SAME_VALUE(OP_MUL);
SAME_VALUE(OP_DIV);
SAME_VALUE(OP_SQR);
SAME_VALUE(OP_SQRT);
SAME_VALUE(OP_LOG);
SAME_VALUE(OP_SUM);
SAME_VALUE(OP_SUM_ROWS);
SAME_VALUE(OP_MEAN);
SAME_VALUE(OP_ARGMAX);
SAME_VALUE(OP_REPEAT);
SAME_VALUE(OP_REPEAT_BACK);
SAME_VALUE(OP_CONCAT);
SAME_VALUE(OP_SILU_BACK);
SAME_VALUE(OP_NORM);
SAME_VALUE(OP_RMS_NORM);
SAME_VALUE(OP_RMS_NORM_BACK);
SAME_VALUE(OP_GROUP_NORM);
SAME_VALUE(OP_MUL_MAT);
SAME_VALUE(OP_MUL_MAT_ID);
SAME_VALUE(OP_OUT_PROD);
SAME_VALUE(OP_SCALE);
SAME_VALUE(OP_SET);
SAME_VALUE(OP_CPY);
SAME_VALUE(OP_CONT);
SAME_VALUE(OP_RESHAPE);
SAME_VALUE(OP_VIEW);
SAME_VALUE(OP_PERMUTE);
SAME_VALUE(OP_TRANSPOSE);
SAME_VALUE(OP_GET_ROWS);
SAME_VALUE(OP_GET_ROWS_BACK);
SAME_VALUE(OP_DIAG);
SAME_VALUE(OP_DIAG_MASK_INF);
SAME_VALUE(OP_DIAG_MASK_ZERO);
SAME_VALUE(OP_SOFT_MAX);
SAME_VALUE(OP_SOFT_MAX_BACK);
SAME_VALUE(OP_ROPE);
SAME_VALUE(OP_ROPE_BACK);
SAME_VALUE(OP_ALIBI);
SAME_VALUE(OP_CLAMP);
SAME_VALUE(OP_CONV_TRANSPOSE_1D);
SAME_VALUE(OP_IM2COL);
SAME_VALUE(OP_CONV_TRANSPOSE_2D);
SAME_VALUE(OP_POOL_1D);
SAME_VALUE(OP_POOL_2D);
SAME_VALUE(OP_UPSCALE);
SAME_VALUE(OP_PAD);
SAME_VALUE(OP_ARGSORT);
SAME_VALUE(OP_LEAKY_RELU);
SAME_VALUE(OP_FLASH_ATTN);
SAME_VALUE(OP_FLASH_FF);
SAME_VALUE(OP_FLASH_ATTN_BACK);
SAME_VALUE(OP_WIN_PART);
SAME_VALUE(OP_WIN_UNPART);
SAME_VALUE(OP_GET_REL_POS);
SAME_VALUE(OP_ADD_REL_POS);
SAME_VALUE(OP_UNARY);
SAME_VALUE(OP_MAP_UNARY);
SAME_VALUE(OP_MAP_BINARY);
SAME_VALUE(OP_MAP_CUSTOM1_F32);
SAME_VALUE(OP_MAP_CUSTOM2_F32);
SAME_VALUE(OP_MAP_CUSTOM3_F32);
SAME_VALUE(OP_MAP_CUSTOM1);
SAME_VALUE(OP_MAP_CUSTOM2);
SAME_VALUE(OP_MAP_CUSTOM3);
SAME_VALUE(OP_CROSS_ENTROPY_LOSS);
SAME_VALUE(OP_CROSS_ENTROPY_LOSS_BACK);
SAME_VALUE(OP_COUNT);
SAME_VALUE(UNARY_OP_ABS);
SAME_VALUE(UNARY_OP_SGN);
SAME_VALUE(UNARY_OP_NEG);
SAME_VALUE(UNARY_OP_STEP);
SAME_VALUE(UNARY_OP_TANH);
SAME_VALUE(UNARY_OP_ELU);
SAME_VALUE(UNARY_OP_RELU);
SAME_VALUE(UNARY_OP_GELU);
SAME_VALUE(UNARY_OP_GELU_QUICK);
SAME_VALUE(UNARY_OP_SILU);
SAME_VALUE(BACKEND_CPU);
SAME_VALUE(BACKEND_GPU);
SAME_VALUE(BACKEND_GPU_SPLIT);
SAME_VALUE(OBJECT_TENSOR);
SAME_VALUE(OBJECT_GRAPH);
SAME_VALUE(OBJECT_WORK_BUFFER);
// The list above runs through 72 names, from OP_NONE to OP_CROSS_ENTROPY_LOSS_BACK. An operation
// added to both libraries keeps every pair equal and is caught by this literal.
static_assert(GGML_V3_OP_COUNT == 72, "72 operations");
static_assert(GGML_V3_BACKEND_GPU == 10 && GGML_V3_BACKEND_GPU_SPLIT == 20, "residency tags");

// The graph record: 80 bytes, as the current library's.
static_assert(sizeof(struct ggml_v3_cgraph) == 80 && sizeof(struct ggml_v3_cgraph) == sizeof(struct ggml_cgraph),
              "ggml_v3_cgraph is 80 bytes");
static_assert(sizeof(struct ggml_v3_hash_set) == 16, "ggml_v3_hash_set is 16 bytes");
SAME_FIELD(cgraph, size);
SAME_FIELD(cgraph, n_nodes);
SAME_FIELD(cgraph, n_leafs);
SAME_FIELD(cgraph, nodes);
SAME_FIELD(cgraph, grads);
SAME_FIELD(cgraph, leafs);
// This field embeds a whole hash set, so only its place and total size are compared here; the
// checks on hash_set further down cover its inside.
SAME_FIELD(cgraph, visited_hash_table);
SAME_FIELD(cgraph, order);
SAME_FIELD(cgraph, perf_runs);
SAME_FIELD(cgraph, perf_cycles);
SAME_FIELD(cgraph, perf_time_us);
SAME_FIELD(hash_set, size);
SAME_FIELD(hash_set, keys);
SAME_VALUE(CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT);
SAME_VALUE(PREC_F32);
SAME_VALUE(SORT_DESC);
SAME_VALUE(OP_POOL_AVG);
SAME_VALUE(N_TASKS_MAX);
SAME_VALUE(DEFAULT_GRAPH_SIZE);
