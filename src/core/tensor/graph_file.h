// Graph files (a graph with its leafs' data), the graph listing and Graphviz drawings, written once
// for every tensor-library generation whose records have the current layout.
//
// Templates over a generation's periphery policy P (the periphery in src/ggml/policy.h, and v3's),
// which names the public functions these call (tensor creation, views, names, element access), the file magic
// and version, the function names the messages print, which operations are views, and the writer
// (P::file_replacement) that puts a file in place only once it is complete. A graph file
// comes from outside the process: the reader checks every record against the file and against the
// tensors it refers to before it builds anything.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/sysinfo.h>
#include <vector>

#include "core/kernels/common.h"
#include "core/kernels/view.h"
#include "core/tensor/pool.h"
#include "core/tensor/opcode.h"

namespace lectern::core::tensor::graph_file {

namespace detail {

// The header is four 32-bit fields (magic, version, leaf count, node count) and one 64-bit
// evaluation size: 4 * 4 + 8 = 24 bytes. graph_export writes them in that order and graph_import
// reads them at offsets 0, 4, 8, 12 and 16, so a change on one side must be made on the other.
constexpr size_t kHeaderSize = 24;
// Type and op take 8 bytes and the four pairs 64, so the name starts at 72; 64 bytes of name and
// 64 of op_params end the head at 200. The sum is written out by hand: it agrees with
// put_record_head only for a policy whose P::max_name and P::max_op_params are both 64.
constexpr size_t kRecordHead = 200;  // type, op, four (ne, nb) pairs, name, op_params
// That is 200 + 40 = 240 bytes. Export writes P::max_src indices and import reads as many, so the
// constant fits a policy whose max_src is 10.
constexpr size_t kNodeRecord = kRecordHead + 10 * sizeof(int32_t);  // and ten source indices

// ---- export ----

// Index of an operand in the file: leafs first, then nodes; -1 when it is in neither.
template <typename P>
int32_t file_index(const typename P::cgraph * cgraph, const typename P::tensor * t) {
    // Found by comparing addresses in a linear scan, so a lookup costs up to n_leafs + n_nodes
    // steps. With 3 leafs, the node at position 2 gets index 5; graph_import undoes this by
    // subtracting n_leafs from any index that is not below it.
    for (int k = 0; k < cgraph->n_leafs; ++k) {
        if (t == cgraph->leafs[k]) {
            return k;
        }
    }
    for (int k = 0; k < cgraph->n_nodes; ++k) {
        if (t == cgraph->nodes[k]) {
            return cgraph->n_leafs + k;
        }
    }
    return -1;
}

// An empty range appends nothing, which matters for a leaf with no elements: graph_export lets its
// data pointer be null as long as its size is zero.
inline void put_bytes(std::vector<uint8_t> & out, const void * p, size_t n) {
    const uint8_t * b = static_cast<const uint8_t *>(p);
    out.insert(out.end(), b, b + n);
}

// Appends the value's bytes in the machine's own byte order. Callers spell out T, so the width in
// the file does not depend on the width of the field the value came from.
template <typename T>
void put(std::vector<uint8_t> & out, T v) {
    put_bytes(out, &v, sizeof v);
}

// Writes the 200 bytes that read_record takes apart; the order here is the file format. Each ne is
// followed directly by its nb rather than the four counts coming first. Name and op_params go out
// at full length, including whatever follows the name's terminator.
template <typename P>
void put_record_head(std::vector<uint8_t> & out, const typename P::tensor * t) {
    put<uint32_t>(out, (uint32_t) t->type);
    put<uint32_t>(out, (uint32_t) t->op);
    for (int j = 0; j < 4; ++j) {
        put<uint64_t>(out, (uint64_t) t->ne[j]);
        put<uint64_t>(out, (uint64_t) t->nb[j]);
    }
    put_bytes(out, t->name, P::max_name);
    put_bytes(out, t->op_params, P::max_op_params);
}

template <typename P>
void print_tensor_line(const char * arg, const typename P::tensor * t) {
    const int64_t * ne = t->ne;
    const size_t * nb = t->nb;
    fprintf(stdout, "%-6s %-6s %-12s %8d %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 " %16zu %16zu %16zu %16zu %16p %32s\n",
            arg, P::type_name(t->type), P::op_name(t->op), P::n_dims(t), ne[0], ne[1], ne[2], ne[3], nb[0],
            nb[1], nb[2], nb[3], t->data, t->name);
}

// ---- import ----

inline bool mul_ok(uint64_t a, uint64_t b, uint64_t * r) { return !__builtin_mul_overflow(a, b, r); }
// True when the result fits 64 bits. The operands are passed by value, so r may point at one of
// them, and the callers use this to accumulate, as in mul_ok(size, n, &size). After a false return
// the value in r has wrapped and must not be used.
inline bool add_ok(uint64_t a, uint64_t b, uint64_t * r) { return !__builtin_add_overflow(a, b, r); }

// A record head decoded but not yet judged: type_ok, shape_ok and extent_of do that. Type and op
// are unsigned, so one comparison against the count covers the whole invalid range. The two
// pointers lead into the file image, so they last only as long as the data context that holds it,
// and the name need not be terminated.
struct record {
    uint32_t type;
    uint32_t op;
    int64_t ne[4];
    uint64_t nb[4];
    const uint8_t * name;       // P::max_name bytes
    const uint8_t * op_params;  // P::max_op_params bytes
};

// The caller must have made sure that kRecordHead bytes remain at p. Fields are copied out with
// memcpy because a record follows leaf data of any length and can start at an odd address. For j =
// 3 the count is at 56 and the stride at 64, which ends where the name begins.
inline record read_record(const uint8_t * p) {
    record r;
    memcpy(&r.type, p + 0, 4);
    memcpy(&r.op, p + 4, 4);
    for (int j = 0; j < 4; ++j) {
        uint64_t ne;
        memcpy(&ne, p + 8 + 16 * j, 8);
        memcpy(&r.nb[j], p + 16 + 16 * j, 8);
        // A stored count above INT64_MAX turns negative here, and shape_ok then refuses it.
        r.ne[j] = (int64_t) ne;
    }
    r.name = p + 72;
    r.op_params = p + 136;
    return r;
}

// Must pass before P::traits is asked about a type read from the file; shape_ok and extent_of both
// rely on it. Ids 4 and 5 are refused although they lie below the count.
template <typename P>
bool type_ok(uint32_t type) {
    return type < P::type_count && type != 4 && type != 5;
}

// The tensor's shape is one the library can hold: counts not negative, whole blocks per row,
// and a packed size that fits 64 bits.
template <typename P>
bool shape_ok(const record & r, uint64_t * packed) {
    // Needs a type that type_ok accepted. With blocks of 32 elements, a row of 64 is two whole
    // blocks and passes, while a row of 48 is refused.
    const uint64_t blck = (uint64_t) P::traits((int) r.type).blck_size;
    for (int j = 0; j < 4; ++j) {
        if (r.ne[j] < 0) {
            return false;
        }
    }
    if ((uint64_t) r.ne[0] % blck != 0) {
        return false;
    }
    // Multiplies blocks per row by block size, then by the other three counts, checking each step.
    // A count of zero makes the size zero, which is a valid shape.
    uint64_t size = 0;
    if (!mul_ok(P::traits((int) r.type).type_size, (uint64_t) r.ne[0] / blck, &size)) {
        return false;
    }
    for (int j = 1; j < 4; ++j) {
        if (!mul_ok(size, (uint64_t) r.ne[j], &size)) {
            return false;
        }
    }
    // The element count is bounded separately, because a block type can hold several elements per
    // byte and its count may overflow where its byte size does not. The limit is checked after
    // each factor, so later code may multiply ne[0] to ne[3] in the same order as signed 64-bit
    // numbers without a check.
    uint64_t n = 1;
    for (int j = 0; j < 4; ++j) {
        if (!mul_ok(n, (uint64_t) r.ne[j], &n) || n > (uint64_t) INT64_MAX) {
            return false;
        }
    }
    *packed = size;
    return true;
}

// The bytes the tensor's elements reach from its data pointer, the way ggml_nbytes counts them
// (nbytes) and the most any reader may touch: a whole packed row or the last element of a row
// read element by element (reach).
template <typename P>
bool extent_of(const record & r, uint64_t * nbytes, uint64_t * reach) {
    // With no elements nothing is read, whatever the strides say. It also keeps the ne - 1 factors
    // below from going under zero.
    for (int j = 0; j < 4; ++j) {
        if (r.ne[j] <= 0) {
            *nbytes = 0;
            *reach = 0;
            return true;
        }
    }
    const uint64_t ts = P::traits((int) r.type).type_size;
    const uint64_t blck = (uint64_t) P::traits((int) r.type).blck_size;
    // The last element in dimensions 1 to 3 starts (ne - 1) * nb into each of them. An f32 tensor
    // of 3 x 2 with strides 4 and 12 gives a tail of 12; its row adds 2 * 4 + 4 = 12, so nbytes is
    // 24.
    uint64_t tail = 0;  // reach of dimensions 1 to 3
    for (int j = 1; j < 4; ++j) {
        uint64_t step;
        if (!mul_ok((uint64_t) (r.ne[j] - 1), r.nb[j], &step) || !add_ok(tail, step, &tail)) {
            return false;
        }
    }
    uint64_t row_nb = 0;  // as ggml_nbytes counts dimension 0
    uint64_t last = 0;    // offset of the last block of a row, stepping by nb[0]
    uint64_t row_packed = 0;
    // For single-element blocks, last stays the offset where the final element starts, and row_nb
    // adds that element's size.
    if (blck == 1) {
        if (!mul_ok((uint64_t) (r.ne[0] - 1), r.nb[0], &last) || !add_ok(last, ts, &row_nb)) {
            return false;
        }
    } else {
        // For block types the row length is ne[0] * nb[0] / blck. With 32-element blocks of 18
        // bytes, ne[0] = 64 and nb[0] = 18 this is 1152 / 32 = 36. Here last becomes the end of
        // the final block, 1 * 18 + 18 = 36, and differs from row_nb when nb[0] is not a multiple
        // of the block length.
        uint64_t prod;
        if (!mul_ok((uint64_t) r.ne[0], r.nb[0], &prod)) {
            return false;
        }
        row_nb = prod / blck;
        if (!mul_ok((uint64_t) r.ne[0] / blck - 1, r.nb[0], &last) || !add_ok(last, ts, &last)) {
            return false;
        }
    }
    // No overflow check is needed: shape_ok already formed this same product and accepted it.
    row_packed = ts * ((uint64_t) r.ne[0] / blck);
    // The largest of the three ends wins. An f32 row of 4 elements with nb[0] = 2 has row_nb = 3 *
    // 2 + 4 = 10, but a reader that takes the row as packed touches 16 bytes, so its reach is 16
    // while nbytes stays 10.
    uint64_t row_reach = row_nb;
    if (last > row_reach) row_reach = last;
    if (row_packed > row_reach) row_reach = row_packed;
    return add_ok(tail, row_nb, nbytes) && add_ok(tail, row_reach, reach);
}

// ---- what a rebuilt node must be ----
//
// A node read from a file is rebuilt without its constructor, so the file could give it a shape,
// type, strides or operands no constructor would have made, and computing it would then stop in
// a kernel's assertion. Each operation a graph file may hold is checked here against what its
// constructor makes and its kernel needs; operations outside this list are not rebuilt (the
// custom maps among them would call through function pointers the file supplies).

template <typename T>
bool packed_strides(int type_size, int blck, const int64_t * ne, const T * nb) {
    // Each stride must be the previous one times the previous count, with dimension 0 counted in
    // blocks. An f32 shape of 3 x 2 x 5 x 1 needs strides 4, 12, 24 and 120. The last count plays
    // no part, and the casts keep the products unsigned.
    return (uint64_t) nb[0] == (uint64_t) type_size && (uint64_t) nb[1] == (uint64_t) nb[0] * (uint64_t) (ne[0] / blck) &&
           (uint64_t) nb[2] == (uint64_t) nb[1] * (uint64_t) ne[1] && (uint64_t) nb[3] == (uint64_t) nb[2] * (uint64_t) ne[2];
}

template <typename P>
bool record_packed(const record & r) {
    return packed_strides(P::traits((int) r.type).type_size, P::traits((int) r.type).blck_size, r.ne, r.nb);
}

template <typename P, typename T>
bool tensor_packed(const T * t) {
    return packed_strides(P::traits((int) t->type).type_size, P::traits((int) t->type).blck_size, t->ne, t->nb);
}

template <typename T>
bool record_shape_is(const record & r, const T * t) {
    return r.ne[0] == t->ne[0] && r.ne[1] == t->ne[1] && r.ne[2] == t->ne[2] && r.ne[3] == t->ne[3];
}

template <typename A, typename B>
bool same_shape_of(const A * a, const B * b) {
    return a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[2] == b->ne[2] && a->ne[3] == b->ne[3];
}

// small repeats into a shape of big's counts.
template <typename T>
bool repeats_into(const T * small, const int64_t * big) {
    // Each of big's counts must be a multiple of small's, so 1 x 3 goes into 4 x 6 but 1 x 4 does
    // not. A zero count in small matches only a zero in big, and testing for it first avoids
    // dividing by zero.
    for (int j = 0; j < 4; ++j) {
        if (small->ne[j] == 0 ? big[j] != 0 : big[j] % small->ne[j] != 0) {
            return false;
        }
    }
    return true;
}

// Looks at the stride inside a row only: the rows themselves may lie apart or in another order,
// which is_contiguous would refuse.
template <typename P, typename T>
bool rows_packed(const T * t) {
    return t->nb[0] == (size_t) P::traits((int) t->type).type_size;
}

// A type the library can convert floats into.
template <typename P>
bool writable_type(int type) {
    // F32 and F16 are accepted outright. A quantized type needs a from_float function and must not
    // be on the kernels' list of types that cannot be written.
    return type == P::F32 || type == P::F16 ||
           (P::traits(type).is_quantized && P::traits(type).from_float != nullptr && !kernels::unwritable<P>(type));
}

// A type whose rows the library can read as floats.
template <typename P>
bool readable_type(int type) {
    return type == P::F32 || type == P::F16 || (P::traits(type).is_quantized && P::traits(type).to_float != nullptr);
}

// The alignment an element of the type needs: its size's largest power-of-two factor (a block
// of a quantized type is a packed record of halves and bytes), at most 8.
template <typename P>
uint64_t element_alignment(int type) {
    // ts & (~ts + 1) keeps the lowest set bit: 4 gives 4, 18 gives 2, and 32 gives 32, which is
    // cut to 8. A size of zero yields 1, so the result can serve as a divisor, and it is a power
    // of two in each case.
    const uint64_t ts = (uint64_t) P::traits(type).type_size;
    const uint64_t a = ts & (~ts + 1);
    return a == 0 ? 1 : (a > 8 ? 8 : a);
}

// Why the node of record r over the operands args cannot be rebuilt, or null when it can.
template <typename P>
const char * node_refusal(const record & r, typename P::tensor * const * args, const typename P::tensor * leaf_or_null1) {
    using T = typename P::tensor;
    // The record must have passed type_ok and shape_ok. args[0] may be null only when the
    // operation is NONE; graph_import refuses other nodes without a first operand before it calls
    // this, so the cases below read a without a test.
    const T * a = args[0];
    const T * b = args[1];
    const int type = (int) r.type;
    const auto op = (opcode) r.op;
    // None of the operations accepted below takes more than two operands. NONE is exempt because
    // it computes nothing from its sources.
    for (int j = 2; j < P::max_src; ++j) {
        if (args[j] != nullptr && op != opcode::NONE) {
            return "has more operands than its operation takes";
        }
    }
    // Must return before the switch, since a node without an operation may have no first operand
    // to look at.
    if (op == opcode::NONE) {
        return record_packed<P>(r) ? nullptr : "has strides its shape does not give";
    }
    // What every result but a copy's is: a fresh tensor of packed rows.
    if (op != opcode::CPY && !record_packed<P>(r)) {
        return "has strides its operation does not give";
    }
    // Shared by the operations that map one f32 tensor to another of the same shape. It returns
    // null when the operands pass, so a case with parameters of its own calls it first and goes on
    // to read op_params only if there is no refusal.
    auto elementwise_f32 = [&](bool with_b) -> const char * {
        if (with_b != (b != nullptr)) return "has the wrong operands";
        if (type != P::F32 || (int) a->type != P::F32 || !record_shape_is(r, a)) return "does not match its operand";
        if (!P::is_contiguous(a)) return "reads an operand that is not contiguous";
        return nullptr;
    };
    switch (op) {
        case opcode::DUP:
        case opcode::CONT:
            if (b != nullptr) return "has the wrong operands";
            // Only the element counts have to agree, not the shapes. The product of the record's
            // counts cannot overflow, because shape_ok bounded it.
            if ((int) a->type != type || P::nelements(a) != r.ne[0] * r.ne[1] * r.ne[2] * r.ne[3]) {
                return "does not match its operand";
            }
            // Elements of plain types can be gathered one by one from a strided source, but a
            // quantized block holds many elements and has to be copied whole.
            if (P::traits(type).is_quantized && !P::is_contiguous(a)) return "copies blocks that are not contiguous";
            return nullptr;
        case opcode::CPY: {
            if (b == nullptr) return "has the wrong operands";
            // The result is the destination operand itself.
            if ((int) b->type != type || !record_shape_is(r, b)) return "is not its destination";
            for (int j = 0; j < 4; ++j) {
                if (r.nb[j] != (uint64_t) b->nb[j]) return "is not its destination";
            }
            if (P::nelements(a) != P::nelements(b)) return "copies between different element counts";
            // Copies within one type need no conversion. Between types the source must be F32 or
            // F16 and the destination a type floats can be written to, so a quantized source can
            // only go to its own type.
            const int from = (int) a->type;
            if (from != type && !(from == P::F32 || from == P::F16)) return "copies between types the library cannot convert";
            if (from != type && !writable_type<P>(type)) return "copies into a type the library cannot write";
            // With blocks on either side both tensors must be contiguous, and the source row must
            // split into whole destination blocks: 48 floats per row cannot go into blocks of 32.
            if ((P::traits(from).is_quantized || P::traits(type).is_quantized) &&
                (!P::is_contiguous(a) || !P::is_contiguous(b) || a->ne[0] % P::traits(type).blck_size != 0)) {
                return "copies blocks that are not contiguous";
            }
            return nullptr;
        }
        case opcode::ADD: {
            if (b == nullptr) return "has the wrong operands";
            if ((int) a->type != type || !record_shape_is(r, a) || !repeats_into(b, a->ne)) return "does not match its operands";
            if (!rows_packed<P>(a) || !rows_packed<P>(b)) return "reads rows that are not packed";
            // Only f32 addition lets b be smaller than a and repeat, such as one row added to each
            // row. The types below this branch need equal shapes.
            if (type == P::F32) {
                if ((int) b->type != P::F32) return "adds types the library cannot add";
                return nullptr;
            }
            if (!same_shape_of(a, b)) return "does not match its operands";
            if (type == P::F16) {
                if ((int) b->type != P::F16 && (int) b->type != P::F32) return "adds types the library cannot add";
                return nullptr;
            }
            // What is left are the block types: a row has to be turned into floats, added to an
            // f32 row and converted back, so the type must be both readable and writable.
            if (!readable_type<P>(type) || !writable_type<P>(type) || (int) b->type != P::F32 || !P::is_contiguous(a)) {
                return "adds types the library cannot add";
            }
            return nullptr;
        }
        case opcode::SUB:
        case opcode::MUL:
        case opcode::DIV:
            if (b == nullptr) return "has the wrong operands";
            if (type != P::F32 || (int) a->type != P::F32 || (int) b->type != P::F32) return "works on f32 only";
            // SUB needs equal shapes while MUL and DIV also accept a b that repeats. For a of 4 x
            // 6, a b of 4 x 1 passes for MUL and is refused for SUB.
            if (!record_shape_is(r, a) || !(op == opcode::SUB ? same_shape_of(a, b) : repeats_into(b, a->ne))) {
                return "does not match its operands";
            }
            if (!rows_packed<P>(a) || !rows_packed<P>(b)) return "reads rows that are not packed";
            return nullptr;
        case opcode::SQR:
        case opcode::SQRT:
        case opcode::LOG:
        case opcode::NORM:
        case opcode::CLAMP:
        case opcode::LEAKY_RELU:
            return elementwise_f32(false);
        case opcode::DIAG_MASK_INF:
        case opcode::DIAG_MASK_ZERO: {
            if (const char * why = elementwise_f32(false)) return why;
            // The mask's starting position is the first 32-bit value of op_params. It is copied
            // out because that pointer leads into the file image and need not be aligned.
            int32_t n_past;
            memcpy(&n_past, r.op_params, sizeof n_past);
            return n_past >= 0 ? nullptr : "masks from a negative position";
        }
        case opcode::RMS_NORM: {
            if (const char * why = elementwise_f32(false)) return why;
            float eps;
            memcpy(&eps, r.op_params, sizeof eps);
            // Written as "greater than zero" so that a NaN, for which the comparison is false, is
            // refused as well.
            return eps > 0.0f ? nullptr : "has an epsilon that is not positive";
        }
        case opcode::SCALE:
            // The factor is an operand of one element in some generations, a parameter in others.
            if (b != nullptr && ((int) b->type != P::F32 || P::nelements(b) != 1)) return "has the wrong operands";
            if (type != P::F32 || (int) a->type != P::F32 || !record_shape_is(r, a)) return "does not match its operand";
            return P::is_contiguous(a) ? nullptr : "reads an operand that is not contiguous";
        case opcode::UNARY: {
            if (const char * why = elementwise_f32(false)) return why;
            int32_t kind;
            memcpy(&kind, r.op_params, sizeof kind);
            // The kind is a number taken from the file that selects the function to apply, so both
            // ends of its range are checked.
            return kind >= 0 && kind < P::unary_op_count ? nullptr : "names no unary operation";
        }
        case opcode::SOFT_MAX:
            if (type != P::F32 || (int) a->type != P::F32 || !record_shape_is(r, a)) return "does not match its operand";
            if (!P::is_contiguous(a)) return "reads an operand that is not contiguous";
            // An optional mask: one row per query row at least, as wide as the scores.
            if (b != nullptr && ((int) b->type != P::F32 || !P::is_contiguous(b) || b->ne[0] != a->ne[0] ||
                                 b->ne[1] < a->ne[1] || b->ne[2] != 1 || b->ne[3] != 1)) {
                return "has a mask that does not fit";
            }
            return nullptr;
        case opcode::ROPE: {
            // The positions are 32-bit integers, at least one for each index of a's dimension 2;
            // extra ones are accepted.
            if (b == nullptr || (int) b->type != P::I32 || b->ne[0] < a->ne[2] || !P::is_contiguous(b)) {
                return "has positions that do not fit";
            }
            if ((int) a->type != type || (type != P::F32 && type != P::F16) || !record_shape_is(r, a)) {
                return "does not match its operand";
            }
            // These are the second and third 32-bit values of op_params.
            int32_t n_dims, mode;
            memcpy(&n_dims, r.op_params + 4, sizeof n_dims);
            memcpy(&mode, r.op_params + 8, sizeof mode);
            const int64_t ne0 = a->ne[0];
            const bool glm = (mode & 4) != 0;
            // Without the mode bit 4, the row length must be even and n_dims an even number no
            // larger than it. With the bit, a quarter of the row plus three times n_dims / 2 must
            // fit: for ne0 = 64, n_dims = 32 gives 16 + 48 = 64 and passes, while 34 gives 16 + 51
            // = 67 and is refused.
            if (n_dims < 0 || n_dims > ne0 || n_dims % 2 != 0 || (!glm && ne0 % 2 != 0) ||
                (glm && ne0 / 4 + (n_dims / 2) * 3 > ne0)) {
                return "rotates more values than a row holds";
            }
            return P::is_contiguous(a) ? nullptr : "reads an operand that is not contiguous";
        }
        case opcode::MUL_MAT:
            if (b == nullptr) return "has the wrong operands";
            // Rows of a may be of any type that can be read as floats and has a dot product; b and
            // the result are f32.
            if (type != P::F32 || (int) b->type != P::F32 || !readable_type<P>((int) a->type) ||
                P::traits((int) a->type).vec_dot == nullptr) {
                return "multiplies types the library cannot multiply";
            }
            // Both operands share their row length, and the result has one column per row of a and
            // one row per row of b: a of 4 x 3 and b of 4 x 5 give 3 x 5. Dimensions 2 and 3 of b
            // must be multiples of a's, and the zero tests come first because a's counts are the
            // divisors.
            if (a->ne[0] != b->ne[0] || a->ne[2] == 0 || a->ne[3] == 0 || b->ne[2] % a->ne[2] != 0 ||
                b->ne[3] % a->ne[3] != 0 || r.ne[0] != a->ne[1] || r.ne[1] != b->ne[1] || r.ne[2] != b->ne[2] ||
                r.ne[3] != b->ne[3]) {
                return "does not match its operands";
            }
            // The last test refuses an a whose element stride is larger than its row stride, as a
            // transposed tensor's can be.
            if (!rows_packed<P>(a) || !rows_packed<P>(b) || a->nb[0] > a->nb[1]) return "reads rows that are not packed";
            return nullptr;
        case opcode::GET_ROWS: {
            // The row numbers are data: only those of the file itself can be checked.
            if (b == nullptr || (int) b->type != P::I32 || leaf_or_null1 == nullptr || b->ne[2] != 1 || b->ne[3] != 1 ||
                !P::is_contiguous(b)) {
                return "takes its rows from numbers that are not in the file";
            }
            // Each number in b picks one row of a, so the result is a's row length by b's first
            // two counts. Numbers of 4 x 2 taken from an a of 8 x 10 x 2 give 8 x 4 x 2. Dimension
            // 1 of b walks along dimension 2 of a and may not be longer.
            if (type != P::F32 || !readable_type<P>((int) a->type) || !rows_packed<P>(a) || r.ne[0] != a->ne[0] ||
                r.ne[1] != b->ne[0] || r.ne[2] != b->ne[1] || r.ne[3] != 1 || b->ne[1] > a->ne[2]) {
                return "does not match its operands";
            }
            // The numbers can be read now because b is a leaf, whose data is already loaded and,
            // where the file left it misaligned, copied to an aligned place. b was checked to be
            // contiguous, so a plain index reaches each number.
            const int32_t * ids = static_cast<const int32_t *>(b->data);
            for (int64_t i = 0; i < P::nelements(b); ++i) {
                if (ids[i] < 0 || ids[i] >= a->ne[1]) return "takes a row its operand does not have";
            }
            return nullptr;
        }
        // The result is a single element of the operand's own type.
        case opcode::SUM:
            if (b != nullptr || type != (int) a->type || (type != P::F32 && type != P::F16) || r.ne[0] != 1 ||
                r.ne[1] != 1 || r.ne[2] != 1 || r.ne[3] != 1) {
                return "does not match its operand";
            }
            return rows_packed<P>(a) ? nullptr : "reads rows that are not packed";
        // Dimension 0 shrinks to 1 and the others stay: 8 x 3 x 2 x 1 becomes 1 x 3 x 2 x 1.
        case opcode::SUM_ROWS:
        case opcode::MEAN:
            if (b != nullptr || type != P::F32 || (int) a->type != P::F32 || r.ne[0] != 1 || r.ne[1] != a->ne[1] ||
                r.ne[2] != a->ne[2] || r.ne[3] != a->ne[3]) {
                return "does not match its operand";
            }
            return rows_packed<P>(a) ? nullptr : "reads rows that are not packed";
        case opcode::REPEAT:
            // A second operand serves only as a shape, so it has to match the result, but its type
            // and strides do not matter. An empty a is refused here although repeats_into would
            // let zero go into zero.
            if (b != nullptr && !record_shape_is(r, b)) return "does not match its operands";
            if ((int) a->type != type || type != P::F32 || P::nelements(a) == 0 || !repeats_into(a, r.ne)) {
                return "does not match its operand";
            }
            return rows_packed<P>(a) ? nullptr : "reads rows that are not packed";
        default:
            return "is an operation a graph file cannot hold";
    }
}

// Memory and swap of the machine: the most any allocation could ever get.
inline uint64_t machine_memory() {
    // sysinfo gives its totals in units of mem_unit, with zero taken as one here. If the call
    // fails or the total overflows, the answer is UINT64_MAX, so the limit in graph_import refuses
    // nothing rather than everything.
    struct sysinfo si;
    if (sysinfo(&si) != 0) {
        return UINT64_MAX;
    }
    uint64_t total = 0;
    if (!add_ok(si.totalram, si.totalswap, &total) || !mul_ok(total, si.mem_unit ? si.mem_unit : 1, &total)) {
        return UINT64_MAX;
    }
    return total;
}

// Bytes available to a view of t from its root's data: the root's own extent after t's offset.
template <typename T>
uint64_t room_after(const T * t, uint64_t root_bytes) {
    // With a root of 100 bytes, a tensor 40 bytes into it leaves 60. An offset past the end gives
    // 0 instead of a wrapped unsigned difference, and the range test in graph_import then fails
    // for any view with elements.
    return t->view_offs <= root_bytes ? root_bytes - t->view_offs : 0;
}

// A 1-d tensor of n elements of a type.
template <typename P>
typename P::tensor * new_1d(typename P::context * ctx, int type, int64_t n) {
    return P::new_tensor(ctx, type, 1, &n);
}

}  // namespace detail

// Runs in four steps: total the node sizes, print the listing, resolve and check what the file
// will refer to, then lay out the bytes and write them. Failures are reported on stderr only, as
// there is no return value, and the listing has been printed by then.
template <typename P>
void graph_export(const typename P::cgraph * cgraph, const char * fname) {
    using namespace detail;
    uint64_t size_eval = 0;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        // Views count too, although import gives them no memory. graph_import forms the same sum
        // over all node records and refuses the file if the two differ, so both sides must pad and
        // count alike.
        size_eval += P::nbytes_pad(cgraph->nodes[i]);
    }

    // listing
    {
        fprintf(stdout, "\n");
        fprintf(stdout, "%-16s %8x\n", "magic", P::file_magic);
        fprintf(stdout, "%-16s %8d\n", "version", P::file_version);
        fprintf(stdout, "%-16s %8d\n", "leafs", cgraph->n_leafs);
        fprintf(stdout, "%-16s %8d\n", "nodes", cgraph->n_nodes);
        fprintf(stdout, "%-16s %" PRIu64 "\n", "eval", size_eval);
        fprintf(stdout, "\n");

        fprintf(stdout, "%-6s %-12s %8s %8s %8s %8s %8s %16s %16s %16s %16s %16s %16s\n", "TYPE", "OP", "NDIMS",
                "NE0", "NE1", "NE2", "NE3", "NB0", "NB1", "NB2", "NB3", "DATA", "NAME");
        for (int i = 0; i < cgraph->n_leafs; ++i) {
            const typename P::tensor * t = cgraph->leafs[i];
            fprintf(stdout,
                    "%-6s %-12s %8d %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 " %16zu %16zu %16zu %16zu %16p %32s\n",
                    P::type_name(t->type), P::op_name(t->op), P::n_dims(t), t->ne[0], t->ne[1], t->ne[2],
                    t->ne[3], t->nb[0], t->nb[1], t->nb[2], t->nb[3], t->data, t->name);
            // A leaf's record has no room for source indices, so a leaf with an operation or with
            // operands could not be restored from the file.
            LECTERN_KCHECK(P, (int) cgraph->leafs[i]->op == (int) opcode::NONE, "cgraph->leafs[i]->op == GGML_OP_NONE");
            LECTERN_KASSERT(P, cgraph->leafs[i]->src[0] == NULL);
            LECTERN_KASSERT(P, cgraph->leafs[i]->src[1] == NULL);
        }

        fprintf(stdout, "\n");
        fprintf(stdout, "%-6s %-6s %-12s %8s %8s %8s %8s %8s %16s %16s %16s %16s %8s %16s %16s\n", "ARG", "TYPE",
                "OP", "NDIMS", "NE0", "NE1", "NE2", "NE3", "NB0", "NB1", "NB2", "NB3", "NTASKS", "DATA", "NAME");
        for (int i = 0; i < cgraph->n_nodes; ++i) {
            const typename P::tensor * t = cgraph->nodes[i];
            print_tensor_line<P>("DST", t);
            for (int j = 0; j < P::max_src; ++j) {
                if (t->src[j]) {
                    print_tensor_line<P>("SRC", t->src[j]);
                }
            }
            fprintf(stdout, "\n");
        }
        fprintf(stdout, "\n");
    }

    // The whole file is laid out first, so a graph that cannot be written leaves nothing behind.
    std::vector<int32_t> refs((size_t) cgraph->n_nodes * P::max_src, -1);
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        const typename P::tensor * t = cgraph->nodes[i];
        for (int j = 0; j < P::max_src; ++j) {
            // An absent operand keeps the -1 the table was filled with, which is what import reads
            // as "none".
            if (t->src[j] == nullptr) {
                continue;
            }
            const int32_t idx = file_index<P>(cgraph, t->src[j]);
            // A source that is in neither list has no index to write, so the export ends here,
            // before the target is opened.
            if (idx < 0) {
                fprintf(stderr, "%s: failed to find tensor, arg = %d, node = %d\n", P::export_fn, j, i);
                return;
            }
            refs[(size_t) i * P::max_src + j] = idx;
        }
    }
    for (int i = 0; i < cgraph->n_leafs; ++i) {
        const typename P::tensor * t = cgraph->leafs[i];
        // A null pointer is accepted only for a leaf of zero bytes, for which nothing is copied
        // below.
        if (t->data == nullptr && P::nbytes(t) > 0) {
            fprintf(stderr, "%s: leaf %d ('%s') has no data\n", P::export_fn, i, t->name);
            return;
        }
    }

    // The header fields must come in the order and widths that kHeaderSize stands for.
    std::vector<uint8_t> out;
    put<uint32_t>(out, P::file_magic);
    put<uint32_t>(out, P::file_version);
    put<uint32_t>(out, (uint32_t) cgraph->n_leafs);
    put<uint32_t>(out, (uint32_t) cgraph->n_nodes);
    put<uint64_t>(out, size_eval);
    // Each leaf is a record head followed at once by its data, with no padding in between. The
    // data of a later leaf can therefore start at any offset, which is why import has to check
    // alignment.
    for (int i = 0; i < cgraph->n_leafs; ++i) {
        const typename P::tensor * t = cgraph->leafs[i];
        put_record_head<P>(out, t);
        put_bytes(out, t->data, P::nbytes(t));
    }
    // Nodes carry no data, only their head and source indices, so their records all have the same
    // size and import can find them by counting back from the end of the file.
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        put_record_head<P>(out, cgraph->nodes[i]);
        put_bytes(out, &refs[(size_t) i * P::max_src], P::max_src * sizeof(int32_t));
    }

    typename P::file_replacement file;
    if (!file.open(fname)) {
        fprintf(stderr, "%s: failed to open %s\n", P::export_fn, fname);
        return;
    }
    // The commit is attempted only when the whole buffer was accepted; a short write goes straight
    // to the error message.
    const bool written = fwrite(out.data(), 1, out.size(), file.stream()) == out.size();
    if (!written || !file.commit()) {
        fprintf(stderr, "%s: failed to write %s\n", P::export_fn, fname);
        return;
    }
}

// Reads the file into one context, checks all leaf records and each node's type, shape and size,
// then sizes a second context exactly and rebuilds the tensors there in file order. Leafs mostly
// point into the first context, so both must outlive the graph. On failure it returns null, but a
// context made by then stays in *ctx_data or *ctx_eval for the caller to free.
template <typename P>
typename P::cgraph * graph_import(const char * fname, typename P::context ** ctx_data, typename P::context ** ctx_eval) {
    using namespace detail;
    const char * const fn = P::import_fn;
    *ctx_data = nullptr;
    *ctx_eval = nullptr;

    typename P::tensor * data = nullptr;
    size_t fsize = 0;
    {
        FILE * fin = fopen(fname, "rb");
        if (!fin) {
            fprintf(stderr, "%s: failed to open %s\n", fn, fname);
            return nullptr;
        }
        // Stays negative if the seek fails, so one test below covers both a failed seek and a
        // failed ftell.
        long end = -1;
        if (fseek(fin, 0, SEEK_END) == 0) {
            end = ftell(fin);
        }
        if (end < 0 || fseek(fin, 0, SEEK_SET) != 0) {
            fprintf(stderr, "%s: failed to read %s\n", fn, fname);
            fclose(fin);
            return nullptr;
        }
        fsize = (size_t) end;

        *ctx_data = P::init(fsize + P::tensor_overhead(), nullptr, false);
        if (!*ctx_data) {
            fprintf(stderr, "%s: failed to create ggml context\n", fn);
            fclose(fin);
            return nullptr;
        }
        // The whole file becomes one tensor of bytes, so the data context owns the image and frees
        // it with its pool.
        data = new_1d<P>(*ctx_data, P::I8, (int64_t) fsize);
        if (data == nullptr) {
            fprintf(stderr, "%s: failed to create ggml context\n", fn);
            fclose(fin);
            return nullptr;
        }
        // An empty file skips the read and passes this comparison; the header check below then
        // refuses it.
        const size_t ret = fsize > 0 ? fread(data->data, sizeof(char), fsize, fin) : 0;
        fclose(fin);
        if (ret != fsize) {
            fprintf(stderr, "%s: failed to read %s\n", fn, fname);
            return nullptr;
        }
    }

    const uint8_t * base = static_cast<const uint8_t *>(data->data);
    if (fsize < kHeaderSize) {
        // A short file that is not a graph file at all is reported by its magic number rather than
        // as a truncated one.
        if (fsize >= 4) {
            uint32_t magic;
            memcpy(&magic, base, 4);
            if (magic != P::file_magic) {
                fprintf(stderr, "%s: invalid magic number, got %08x\n", fn, magic);
                return nullptr;
            }
        }
        fprintf(stderr, "%s: %s ends inside its header (%zu bytes)\n", fn, fname, fsize);
        return nullptr;
    }

    uint32_t magic, version, n_leafs, n_nodes;
    uint64_t size_eval;
    memcpy(&magic, base + 0, 4);
    memcpy(&version, base + 4, 4);
    memcpy(&n_leafs, base + 8, 4);
    memcpy(&n_nodes, base + 12, 4);
    memcpy(&size_eval, base + 16, 8);
    if (magic != P::file_magic) {
        fprintf(stderr, "%s: invalid magic number, got %08x\n", fn, magic);
        return nullptr;
    }
    if (version != P::file_version) {
        fprintf(stderr, "%s: invalid version number\n", fn);
        return nullptr;
    }

    // The counts must fit the file before anything is sized by them.
    const uint64_t body = fsize - kHeaderSize;
    // Both counts are 32-bit, so the products and their sum cannot overflow 64 bits. It is a lower
    // bound that ignores leaf data: 2 leafs and 3 nodes need at least 400 + 720 = 1120 bytes after
    // the header. The INT32_MAX limits are there because the graph keeps its counts as int.
    if ((uint64_t) n_leafs * kRecordHead + (uint64_t) n_nodes * kNodeRecord > body || n_leafs > INT32_MAX ||
        n_nodes > INT32_MAX) {
        fprintf(stderr, "%s: %u leafs and %u nodes do not fit in %zu bytes\n", fn, n_leafs, n_nodes, fsize);
        return nullptr;
    }

    // First pass: check every record against the file and against the tensors it refers to,
    // and total the memory of the nodes.
    struct node_plan {
        // Filled in the first pass and used in the second, so the memory requested for a node is
        // the amount the pool was sized for.
        uint64_t alloc;  // bytes of data the node gets in the evaluation context (0 for views)
    };
    // Holds where each leaf's record starts; its data begins kRecordHead bytes later. Leafs differ
    // in length, so the second pass could not compute these positions without walking the file
    // again.
    std::vector<uint64_t> leaf_offs(n_leafs);
    // Leafs whose data does not lie at an address their type can be read from (the file packs
    // them one after another) get an aligned copy in the evaluation context.
    std::vector<bool> leaf_copied(n_leafs, false);
    std::vector<node_plan> plans(n_nodes);
    uint64_t eval_bytes = 0;
    uint64_t sum_pad = 0;
    {
        uint64_t pos = kHeaderSize;
        for (uint32_t i = 0; i < n_leafs; ++i) {
            // pos never passes fsize, since each leaf's data is checked against the bytes left
            // before pos moves on, so this unsigned difference does not wrap.
            if (fsize - pos < kRecordHead) {
                fprintf(stderr, "%s: leaf %u runs past the end of the file\n", fn, i);
                return nullptr;
            }
            const record r = read_record(base + pos);
            uint64_t packed, nbytes, reach;
            // The type check comes first because the shape and extent checks on the next lines
            // look the type up in P::traits.
            if (!type_ok<P>(r.type) || r.op >= P::op_count) {
                fprintf(stderr, "%s: leaf %u has an invalid type (%u) or operation (%u)\n", fn, i, r.type, r.op);
                return nullptr;
            }
            if (!shape_ok<P>(r, &packed) || !extent_of<P>(r, &nbytes, &reach)) {
                fprintf(stderr, "%s: leaf %u has an invalid shape\n", fn, i);
                return nullptr;
            }
            const uint64_t left = fsize - pos - kRecordHead;
            if (nbytes > left || reach > left) {
                fprintf(stderr, "%s: the data of leaf %u runs past the end of the file\n", fn, i);
                return nullptr;
            }
            // A leaf is made by tensor creation, which packs its rows.
            if (!record_packed<P>(r)) {
                fprintf(stderr, "%s: leaf %u has strides its shape does not give\n", fn, i);
                return nullptr;
            }
            leaf_offs[i] = pos;
            // Tests the address in memory, not the offset in the file, because that is what a load
            // through a typed pointer depends on. An f32 leaf whose data lands at an address with
            // remainder 2 modulo 4 is marked for copying.
            if ((uint64_t) reinterpret_cast<uintptr_t>(base + pos + kRecordHead) % element_alignment<P>((int) r.type) != 0) {
                leaf_copied[i] = true;
                uint64_t a;
                // Each copy is budgeted as its data plus an object header plus a full mem_align
                // for rounding up. That also covers an empty leaf, for which the second pass asks
                // for one byte.
                if (!add_ok(nbytes, P::mem_align + sizeof(typename P::object), &a) || !add_ok(eval_bytes, a, &eval_bytes)) {
                    fprintf(stderr, "%s: leaf %u is too large\n", fn, i);
                    return nullptr;
                }
            }
            pos += kRecordHead + nbytes;
        }
        // The node records must fill the rest of the file exactly, so trailing bytes are refused
        // as well as missing ones. The second pass relies on this when it finds the nodes from the
        // end.
        if (fsize - pos != (uint64_t) n_nodes * kNodeRecord) {
            fprintf(stderr, "%s: %u node records do not match the %" PRIu64 " bytes after the leafs\n", fn, n_nodes,
                    (uint64_t) (fsize - pos));
            return nullptr;
        }
        for (uint32_t i = 0; i < n_nodes; ++i) {
            const record r = read_record(base + pos + (uint64_t) i * kNodeRecord);
            uint64_t packed, nbytes, reach;
            if (!type_ok<P>(r.type) || r.op >= P::op_count) {
                fprintf(stderr, "%s: node %u has an invalid type (%u) or operation (%u)\n", fn, i, r.type, r.op);
                return nullptr;
            }
            if (!shape_ok<P>(r, &packed) || !extent_of<P>(r, &nbytes, &reach)) {
                fprintf(stderr, "%s: node %u has an invalid shape\n", fn, i);
                return nullptr;
            }
            // Added before the view test, because the size in the header includes views.
            sum_pad += pad<P>(nbytes);
            const bool is_view = P::is_view_op((int) r.op);
            uint64_t alloc = 0;
            if (!is_view) {
                // The larger of the two sizes is kept, so the node has room both for packed rows
                // and for the farthest byte its strides lead to. Views get 0 because they use
                // their operand's memory.
                alloc = packed > reach ? packed : reach;
                uint64_t a;
                if (!add_ok(alloc, P::mem_align + sizeof(typename P::object), &a) || !add_ok(eval_bytes, a, &eval_bytes)) {
                    fprintf(stderr, "%s: node %u is too large\n", fn, i);
                    return nullptr;
                }
            }
            plans[i].alloc = alloc;
        }
    }
    if (sum_pad != size_eval) {
        fprintf(stderr, "%s: invalid evaluation size %" PRIu64 " (the nodes need %" PRIu64 ")\n", fn, size_eval,
                sum_pad);
        return nullptr;
    }

    // One capacity bounds both lists, so the larger count is needed: 5 leafs and 8 nodes make a
    // graph of size 8.
    const uint32_t graph_size = n_leafs > n_nodes ? n_leafs : n_nodes;
    {
        // The pool must hold the data counted so far, the graph record and one tensor header per
        // leaf and node. Adding mem_align - 1 and masking rounds it up, so with an alignment of 16
        // a total of 100 becomes 112; the mask works only for a power of two.
        uint64_t pool = eval_bytes;
        const uint64_t fixed = P::graph_overhead_custom(graph_size, false) +
                               ((uint64_t) n_leafs + n_nodes) * P::tensor_overhead();
        if (!add_ok(pool, fixed, &pool) || !add_ok(pool, P::mem_align - 1, &pool) || pool > (uint64_t) SIZE_MAX) {
            fprintf(stderr, "%s: failed to create ggml context\n", fn);
            return nullptr;
        }
        pool &= ~(uint64_t) (P::mem_align - 1);
        // A few hundred bytes of records can ask for any amount of node memory. More than the
        // machine has can never be used, and an allocation that fails must end in a refusal, not
        // in the context's assertion: the pool is allocated here and handed to the context.
        const uint64_t have = machine_memory();
        // Compared with the machine's total memory and swap, not with what is free at the moment,
        // so a request below this limit can still fail in the allocation that follows.
        if (pool > have) {
            fprintf(stderr, "%s: the nodes need %" PRIu64 " bytes, more than the %" PRIu64 " bytes of this machine\n",
                    fn, pool, have);
            return nullptr;
        }
        // Until init succeeds the buffer belongs to this function, so a failed init has to free it
        // here, with the same size it was allocated with.
        void * buf = P::aligned_malloc((size_t) pool);
        if (buf == nullptr) {
            fprintf(stderr, "%s: failed to create ggml context\n", fn);
            return nullptr;
        }
        *ctx_eval = P::init((size_t) pool, buf, true);
        if (!*ctx_eval) {
            P::aligned_free(buf, (size_t) pool);
            fprintf(stderr, "%s: failed to create ggml context\n", fn);
            return nullptr;
        }
        (*ctx_eval)->mem_buffer_owned = true;  // released by the library's free like a pool of its own
    }
    typename P::context * ce = *ctx_eval;

    typename P::cgraph * result = P::new_graph_custom(ce, graph_size, false);
    if (result == nullptr) {
        fprintf(stderr, "%s: failed to create ggml context\n", fn);
        return nullptr;
    }
    // The lists are filled by position instead of by walking the graph, which keeps the file's
    // order. The counts are set before any tensor exists, so the loop below clears both lists
    // first and an early return does not leave uninitialised pointers in them.
    result->n_leafs = (int) n_leafs;
    result->n_nodes = (int) n_nodes;
    for (uint32_t i = 0; i < graph_size; ++i) {
        result->leafs[i] = nullptr;
        result->nodes[i] = nullptr;
    }

    // leafs: their data stays in the file image (or an aligned copy of it)
    for (uint32_t i = 0; i < n_leafs; ++i) {
        const record r = read_record(base + leaf_offs[i]);
        // The context was opened with no_alloc on, so this makes a tensor header without data
        // memory; the data pointer is set below.
        typename P::tensor * t = P::new_tensor(ce, (int) r.type, 4, r.ne);
        if (t == nullptr) {
            fprintf(stderr, "%s: failed to create ggml context\n", fn);
            return nullptr;
        }
        t->op = static_cast<decltype(t->op)>(r.op);
        memcpy(t->name, r.name, P::max_name);
        // The file may fill the whole field without a terminator, and the name is printed as a
        // string right after.
        t->name[P::max_name - 1] = '\0';
        memcpy(t->op_params, r.op_params, P::max_op_params);
        t->data = const_cast<uint8_t *>(base + leaf_offs[i] + kRecordHead);
        if (leaf_copied[i]) {
            const size_t n = P::nbytes(t);
            // no_alloc is lifted for this one allocation and put back so that the next leaf is
            // again made without memory of its own. Asking for at least one byte gives an empty
            // leaf a valid object too.
            P::set_no_alloc(ce, false);
            typename P::object * obj = P::new_work_object(ce, n > 0 ? n : 1);
            P::set_no_alloc(ce, true);
            if (!obj) {
                fprintf(stderr, "%s: failed to create ggml context\n", fn);
                return nullptr;
            }
            // An object's offs counts from the start of the pool, not from the object itself.
            void * copy = static_cast<char *>(P::mem_buffer(ce)) + obj->offs;
            memcpy(copy, t->data, n);
            t->data = copy;
        }
        for (int j = 0; j < 4; ++j) {
            t->nb[j] = (size_t) r.nb[j];
        }
        result->leafs[i] = t;
        fprintf(stderr, "%s: loaded leaf %u: '%16s', %9zu bytes\n", fn, i, t->name, P::nbytes(t));
    }

    // Stays off for the node pass, apart from the short switch around tensor creation in the
    // branch for operations that are not views.
    P::set_no_alloc(ce, false);

    // The first pass made sure the node records are exactly the tail of the file, so their start
    // is found without the leaf sizes.
    const uint64_t nodes_at = fsize - (uint64_t) n_nodes * kNodeRecord;
    for (uint32_t i = 0; i < n_nodes; ++i) {
        const uint8_t * p = base + nodes_at + (uint64_t) i * kNodeRecord;
        const record r = read_record(p);

        int32_t refs[P::max_src];
        memcpy(refs, p + kRecordHead, sizeof refs);
        typename P::tensor * args[P::max_src] = {nullptr};
        for (int j = 0; j < P::max_src; ++j) {
            const int32_t ref = refs[j];
            // -1 is the one negative value with a meaning; any other is refused by the range check
            // that follows.
            if (ref == -1) {
                continue;
            }
            // only tensors rebuilt before this one
            if (ref < 0 || (uint32_t) ref >= n_leafs + i) {
                fprintf(stderr, "%s: node %u refers to tensor %d, which is not before it\n", fn, i, ref);
                return nullptr;
            }
            // Because a reference must lie below n_leafs + i, the slot it names is already filled,
            // and a file cannot describe a cycle. With 3 leafs, reference 5 is nodes[2].
            args[j] = (uint32_t) ref < n_leafs ? result->leafs[ref] : result->nodes[ref - n_leafs];
        }
        // Both branches below read the first operand without testing it; a node without an
        // operation is the one case that may do without.
        if (r.op != (uint32_t) opcode::NONE && args[0] == nullptr) {
            fprintf(stderr, "%s: node %u (%s) has no first operand\n", fn, i, P::op_name(r.op));
            return nullptr;
        }

        // The return values are not looked at because the first pass accepted this same record;
        // the calls are repeated only for the sizes.
        uint64_t packed = 0, nbytes = 0, reach = 0;
        shape_ok<P>(r, &packed);
        extent_of<P>(r, &nbytes, &reach);

        typename P::tensor * t = nullptr;
        const bool is_view = P::is_view_op((int) r.op);
        // A view gets no memory, so it must stay inside its operand's: type, alignment and extent
        // are checked for all view operations before the switch tests what is particular to each.
        if (is_view) {
            typename P::tensor * a = args[0];
            if ((uint32_t) a->type != r.type) {
                fprintf(stderr, "%s: node %u (%s) changes the type of its operand\n", fn, i,
                        P::op_name(r.op));
                return nullptr;
            }
            // the memory the view looks at: its root's, from the operand's own offset on
            const typename P::tensor * root = a->view_src ? a->view_src : a;
            // Measured from the operand's place to the end of its root, so a view of a view may
            // reach beyond its operand but not beyond the memory that backs it.
            const uint64_t room = room_after(a, P::nbytes(root));
            uint64_t offset = 0;
            // Only VIEW stores a byte offset, in the first 8 bytes of op_params; the others start
            // where their operand starts.
            if (r.op == (uint32_t) opcode::VIEW) {
                memcpy(&offset, r.op_params, sizeof offset);
            }
            // Elements are read through pointers of their type: a view must start and step at
            // addresses that type can be read from.
            const uint64_t align = element_alignment<P>((int) r.type);
            // The offset is judged from the root's start: an operand at 8 with an offset of 6
            // gives 14, which is not a multiple of 4 and is refused for f32. The alignment divides
            // 2^64, so a sum that wraps keeps its remainder, and the next check refuses an offset
            // that large.
            if ((offset + (uint64_t) a->view_offs) % align != 0 || r.nb[0] % align != 0 || r.nb[1] % align != 0 ||
                r.nb[2] % align != 0 || r.nb[3] % align != 0) {
                fprintf(stderr, "%s: node %u (%s) is not aligned for its type\n", fn, i, P::op_name(r.op));
                return nullptr;
            }
            uint64_t need_packed, need_reach;
            // With 60 bytes of room and an offset of 20, a reach of 40 just fits and 41 is
            // refused. The addition is checked as well, so a huge reach cannot wrap around to a
            // small number.
            if (offset > room || !add_ok(offset, reach, &need_reach) || need_reach > room ||
                !add_ok(0, packed, &need_packed) || need_packed > room) {
                fprintf(stderr, "%s: node %u (%s) reaches past the memory of its operand\n", fn, i,
                        P::op_name(r.op));
                return nullptr;
            }
            switch (r.op) {
                case (uint32_t) opcode::RESHAPE:
                    // A reshape reads the same bytes under other counts, which works only if they
                    // lie without gaps and the number of elements stays the same.
                    if (!P::is_contiguous(a) || P::nelements(a) != r.ne[0] * r.ne[1] * r.ne[2] * r.ne[3]) {
                        fprintf(stderr, "%s: node %u reshapes a tensor it cannot\n", fn, i);
                        return nullptr;
                    }
                    t = P::reshape_4d(ce, a, r.ne[0], r.ne[1], r.ne[2], r.ne[3]);
                    break;
                case (uint32_t) opcode::VIEW:
                    // view_4d is given no offset, so the offset is applied afterwards. The data
                    // pointer and view_offs must move together, because a later view of this node
                    // computes its room from view_offs.
                    t = P::view_4d(ce, a, r.ne[0], r.ne[1], r.ne[2], r.ne[3]);
                    if (t) {
                        t->data = t->data ? static_cast<char *>(t->data) + offset : nullptr;
                        t->view_offs += (size_t) offset;
                    }
                    break;
                case (uint32_t) opcode::PERMUTE:
                    // Built as a plain view with the permuted counts; the strides that make it a
                    // permutation are copied from the record further down, after the extent check
                    // above has covered them.
                    t = P::view_4d(ce, a, r.ne[0], r.ne[1], r.ne[2], r.ne[3]);
                    if (t) {
                        t->op = static_cast<decltype(t->op)>(opcode::PERMUTE);  // a permuted view, as it was exported
                    }
                    break;
                default:
                    // Whatever view operation is left is treated as a transpose: counts 0 and 1
                    // must be swapped and the other two equal. Block types are refused, since a
                    // block cannot be split across rows.
                    if (P::traits((int) a->type).blck_size != 1 || a->ne[0] != r.ne[1] || a->ne[1] != r.ne[0] || a->ne[2] != r.ne[2] || a->ne[3] != r.ne[3]) {
                        fprintf(stderr, "%s: node %u does not transpose its operand\n", fn, i);
                        return nullptr;
                    }
                    t = P::transpose(ce, a);
                    break;
            }
        } else {
            // Non-null only if the second operand is a leaf. node_refusal needs this for GET_ROWS,
            // where the row numbers must be known now; a node's values do not exist before the
            // graph is computed.
            const typename P::tensor * leaf1 =
                refs[1] >= 0 && (uint32_t) refs[1] < n_leafs ? result->leafs[refs[1]] : nullptr;
            if (const char * why = node_refusal<P>(r, args, leaf1)) {
                fprintf(stderr, "%s: node %u (%s) %s\n", fn, i, P::op_name(r.op), why);
                return nullptr;
            }
            // room for every element the strides reach, even when they are not packed
            P::set_no_alloc(ce, true);
            // With no_alloc on, only the header is made, and the data comes from a separate object
            // of the planned size. A failed allocation sets t to null so that the shared check
            // below reports it.
            t = P::new_tensor(ce, (int) r.type, 4, r.ne);
            P::set_no_alloc(ce, false);
            if (t && plans[i].alloc > 0) {
                typename P::object * obj = P::new_work_object(ce, (size_t) plans[i].alloc);
                t->data = obj ? static_cast<char *>(P::mem_buffer(ce)) + obj->offs : nullptr;
                if (!obj) {
                    t = nullptr;
                }
            }
            if (t) {
                t->op = static_cast<decltype(t->op)>(r.op);
            }
        }
        if (t == nullptr) {
            fprintf(stderr, "%s: failed to create node %u\n", fn, i);
            return nullptr;
        }

        memcpy(t->name, r.name, P::max_name);
        t->name[P::max_name - 1] = '\0';
        memcpy(t->op_params, r.op_params, P::max_op_params);
        // Replaces the strides set at creation with those of the record, for views and other nodes
        // alike. Without this, permuted tensors and views with gaps would read as packed rows.
        // They are the same strides that the extent and operation checks were made on.
        for (int j = 0; j < 4; ++j) {
            t->nb[j] = (size_t) r.nb[j];
        }
        // All slots are overwritten, so sources that the view helpers may have set give way to the
        // ones in the file, and unused slots end up null.
        for (int j = 0; j < P::max_src; ++j) {
            t->src[j] = args[j];
        }
        result->nodes[i] = t;
        fprintf(stderr, "%s: loaded node %u: '%16s', %9zu bytes\n", fn, i, t->name, P::nbytes(t));
    }

    return result;
}

// Prints nodes, then leafs, then the time summed per operation. In a node's line "x" marks a
// parameter, "g" a node with a gradient, and a blank neither; the per-run figures divide the
// totals by perf_runs.
template <typename P>
void graph_print(const typename P::cgraph * cgraph) {
    int64_t perf_total_per_op_us[P::op_count] = {0};

    printf("=== GRAPH ===\n");
    printf("n_nodes = %d\n", cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const typename P::tensor * node = cgraph->nodes[i];
        // Each node counts for at least one microsecond, so an operation that occurs in the graph
        // has a total above zero, and the summary can treat zero as "not in this graph".
        perf_total_per_op_us[node->op] += node->perf_time_us > 1 ? node->perf_time_us : 1;
        printf(" - %3d: [ %5" PRId64 ", %5" PRId64 ", %5" PRId64 "] %16s %s (%3d) cpu = %7.3f / %7.3f ms, wall = %7.3f / %7.3f ms\n",
               i, node->ne[0], node->ne[1], node->ne[2], P::op_name(node->op),
               node->is_param ? "x" : node->grad ? "g" : " ", node->perf_runs,
               (double) node->perf_cycles / (double) P::cycles_per_ms(),
               (double) node->perf_cycles / (double) P::cycles_per_ms() / (double) node->perf_runs,
               (double) node->perf_time_us / 1000.0, (double) node->perf_time_us / 1000.0 / (double) node->perf_runs);
    }

    printf("n_leafs = %d\n", cgraph->n_leafs);
    for (int i = 0; i < cgraph->n_leafs; i++) {
        const typename P::tensor * node = cgraph->leafs[i];
        printf(" - %3d: [ %5" PRId64 ", %5" PRId64 "] %8s %16s\n", i, node->ne[0], node->ne[1],
               P::op_name(node->op), node->name);
    }

    for (int i = 0; i < P::op_count; i++) {
        if (perf_total_per_op_us[i] == 0) {
            continue;
        }
        printf("perf_total_per_op_us[%16s] = %7.3f ms\n", P::op_name(i),
               (double) perf_total_per_op_us[i] / 1000.0);
    }
    printf("========================================\n");
}

// ---- Graphviz drawing ----

namespace detail {

// The node of gb whose gradient is `node`, if any.
template <typename P>
typename P::tensor * graph_get_parent(const typename P::cgraph * cgraph, const typename P::tensor * node) {
    // Returns the first match in node order. Since it scans all nodes for each call, drawing takes
    // time that grows with the square of the graph's size.
    for (int i = 0; i < cgraph->n_nodes; i++) {
        typename P::tensor * parent = cgraph->nodes[i];
        if (parent->grad == node) {
            return parent;
        }
    }
    return nullptr;
}

template <typename P>
bool graph_has_node(const typename P::cgraph * cgraph, const typename P::tensor * node) {
    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (cgraph->nodes[i] == node) {
            return true;
        }
    }
    return false;
}

// Draws an arrow from the source `parent` to `node`. Gradients have no box of their own, so an end
// that is some node's gradient is moved to the "g" field of that node's box; gparent and gparent0
// are those owners. The arrow is dashed with an empty head when the target is a gradient.
template <typename P>
void dump_dot_node_edge(FILE * fp, const typename P::cgraph * gb, typename P::tensor * node, typename P::tensor * parent,
                        const char * label) {
    typename P::tensor * gparent = graph_get_parent<P>(gb, node);
    typename P::tensor * gparent0 = graph_get_parent<P>(gb, parent);
    fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ arrowhead = %s; style = %s; label = \"%s\"; ]\n",
            gparent0 ? (void *) gparent0 : (void *) parent, gparent0 ? "g" : "x",
            gparent ? (void *) gparent : (void *) node, gparent ? "g" : "x", gparent ? "empty" : "vee",
            gparent ? "dashed" : "solid", label);
}

// Connects the "x" fields directly, without asking whether either end is a gradient.
template <typename P>
void dump_dot_leaf_edge(FILE * fp, typename P::tensor * node, typename P::tensor * parent, const char * label) {
    fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"%s\"; ]\n", (void *) parent, "x", (void *) node, "x", label);
}

}  // namespace detail

// Draws gb: first a box per node and leaf, then the arrows between them. gf may be null and
// affects only the colour of nodes with a gradient.
template <typename P>
void graph_dump_dot(const typename P::cgraph * gb, const typename P::cgraph * gf, const char * filename) {
    using namespace detail;
    char color[16];

    typename P::file_replacement file;
    if (!file.open(filename)) {
        fprintf(stderr, "%s: failed to open %s\n", P::dump_dot_fn, filename);
        return;
    }
    FILE * fp = file.stream();

    fprintf(fp, "digraph G {\n");
    fprintf(fp, "  newrank = true;\n");
    fprintf(fp, "  rankdir = LR;\n");

    for (int i = 0; i < gb->n_nodes; i++) {
        typename P::tensor * node = gb->nodes[i];
        if (graph_get_parent<P>(gb, node) != nullptr) {
            continue;  // drawn inside the box of the node it is the gradient of
        }
        // Being a parameter wins over having a gradient. A node with a gradient is green if it is
        // also in gf, or if no gf was given, and light blue if it occurs in gb alone; nodes
        // without a gradient are white.
        if (node->is_param) {
            snprintf(color, sizeof(color), "yellow");
        } else if (node->grad) {
            if (gf == nullptr || graph_has_node<P>(gf, node)) {
                snprintf(color, sizeof(color), "green");
            } else {
                snprintf(color, sizeof(color), "lightblue");
            }
        } else {
            snprintf(color, sizeof(color), "white");
        }

        // The label stays open here and is closed further down. In a record label "|" separates
        // fields, and <x> and <g> name the ports that the arrows attach to.
        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"", (void *) node, color);
        if (strlen(node->name) > 0) {
            fprintf(fp, "%s (%s)|", node->name, P::type_name(node->type));
        } else {
            fprintf(fp, "(%s)|", P::type_name(node->type));
        }
        if (P::is_matrix(node)) {
            fprintf(fp, "%d [%" PRId64 ", %" PRId64 "] | <x>%s", i, node->ne[0], node->ne[1],
                    P::op_symbol(node->op));
        } else {
            fprintf(fp, "%d [%" PRId64 ", %" PRId64 ", %" PRId64 "] | <x>%s", i, node->ne[0], node->ne[1],
                    node->ne[2], P::op_symbol(node->op));
        }
        // The "g" field exists only in boxes of nodes with a gradient. An arrow uses that port
        // only for a node whose grad is the tensor in question, so the port it names is there.
        if (node->grad) {
            fprintf(fp, " | <g>%s\"; ]\n", P::op_symbol(node->grad->op));
        } else {
            fprintf(fp, "\"; ]\n");
        }
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        typename P::tensor * node = gb->leafs[i];
        snprintf(color, sizeof(color), "pink");
        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>", (void *) node, color);
        if (strlen(node->name) > 0) {
            fprintf(fp, "%s (%s)|", node->name, P::type_name(node->type));
        } else {
            fprintf(fp, "(%s)|", P::type_name(node->type));
        }
        fprintf(fp, "CONST %d [%" PRId64 ", %" PRId64 "]", i, node->ne[0], node->ne[1]);
        // Values are written out only for leafs of up to four elements, so the boxes stay small;
        // an empty leaf shows "()". Types other than the plain integers and floats get "#" for
        // each element.
        if (P::nelements(node) < 5) {
            fprintf(fp, " | (");
            for (int j = 0; j < P::nelements(node); j++) {
                if ((int) node->type == P::I8 || (int) node->type == P::I16 || (int) node->type == P::I32) {
                    fprintf(fp, "%d", P::get_i32_1d(node, j));
                } else if ((int) node->type == P::F32 || (int) node->type == P::F16) {
                    fprintf(fp, "%.1e", (double) P::get_f32_1d(node, j));
                } else {
                    fprintf(fp, "#");
                }
                if (j < P::nelements(node) - 1) {
                    fprintf(fp, ", ");
                }
            }
            fprintf(fp, ")");
        }
        fprintf(fp, "\"; ]\n");
    }

    // This loop also visits nodes that were skipped as gradients above; dump_dot_node_edge moves
    // their arrows to the owner's box.
    for (int i = 0; i < gb->n_nodes; i++) {
        typename P::tensor * node = gb->nodes[i];
        for (int j = 0; j < P::max_src; j++) {
            if (node->src[j]) {
                char label[16];
                snprintf(label, sizeof(label), "src %d", j);
                dump_dot_node_edge<P>(fp, gb, node, node->src[j], label);
            }
        }
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        typename P::tensor * node = gb->leafs[i];
        for (int j = 0; j < P::max_src; j++) {
            if (node->src[j]) {
                char label[16];
                snprintf(label, sizeof(label), "src %d", j);
                dump_dot_leaf_edge<P>(fp, node, node->src[j], label);
            }
        }
    }

    fprintf(fp, "}\n");
    // The stream's error flag stays set once a write has failed, so one test after the last
    // fprintf covers all of them. The file is committed only if none failed.
    if (ferror(fp) || !file.commit()) {
        fprintf(stderr, "%s: failed to write %s\n", P::dump_dot_fn, filename);
        return;
    }

    // Only prints the command that would render the drawing; nothing is run.
    printf("%s: dot -Tpng %s -o %s.png && open %s.png\n", P::dump_dot_fn, filename, filename, filename);
}

}  // namespace lectern::core::tensor::graph_file
