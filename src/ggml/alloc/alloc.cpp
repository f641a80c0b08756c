// Tensor allocator (aligned ranges of one buffer from a short free list), graph allocator
// (intermediates placed in execution order, memory reused in place and after the last reader),
// the legacy pair of both, and placement of a whole context's tensors in buffers.
#define GGML_ASSERT_FILE "ggml-alloc"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ggml-alloc.h"
#include "core/alloc/free_blocks.h"
#include "ggml-backend.h"
#include "ggml/alloc/alloc-impl.h"
#include "ggml/backend/backend-impl.h"
#include "ggml/ggml-impl.h"
#include "ggml/op_table.h"

// Capacity of the free list, which is an array held inside the allocator. When memory is so
// fragmented that a returned range needs one block too many, lectern_tallocr_free_tensor stops the
// program rather than lose the range.
#define MAX_FREE_BLOCKS 256

namespace {

const size_t MEASURE_SIZE = (size_t) INT64_MAX;  // 2^63 - 1: never dereferenced

// Advances offset until buffer + offset is a multiple of alignment. With buffer at address 4100,
// offset 0 and alignment 64, the remainder is 4, so the result is 60 and the address becomes 4160.
// The outer modulo turns a full step of 64 into 0 when the address is already aligned.
size_t aligned_offset(const void * buffer, size_t offset, size_t alignment) {
    const size_t align = (alignment - (((uintptr_t) buffer + offset) % alignment)) % alignment;
    return offset + align;
}

}  // namespace

// State of one allocator over one buffer. It records only what is free: a range in use is known
// just through the tensor that holds it, so returning it means working out its size again from the
// tensor.
struct ggml_tallocr {
    ggml_backend_buffer_t buffer;
    // True when ggml_tallocr_free must also free the buffer handle. Allocators made from an
    // existing buffer leave it to their caller.
    bool                  buffer_owned;
    void *                base;
    size_t                alignment;

    lectern::core::alloc::free_list<MAX_FREE_BLOCKS> free;

    // Furthest end of any range handed out, in bytes from base. Neither freeing a tensor nor a
    // reset lowers it, so it covers all the graphs placed since the allocator was made.
    size_t max_size;
    // A measuring allocator hands out addresses to learn how much space is needed. They are not
    // backed by memory, so the buffer's init_tensor hook is skipped for them.
    bool   measure;
};

namespace {

// Size the buffer type asks for, rounded up to the alignment: 100 bytes at alignment 32 become 100
// + 28 = 128. Allocation and release both go through here and must agree, or the free list would
// get back a range of another length than it gave.
size_t aligned_size(ggml_tallocr_t alloc, const ggml_tensor * tensor) {
    const size_t size = ggml_backend_buffer_get_alloc_size(alloc->buffer, tensor);
    return size + ((alloc->alignment - (size % alloc->alignment)) % alloc->alignment);
}

// A view counts as this allocator's only if its source lies in the same buffer too. init_view
// gives a view the allocator's buffer even when the source's bytes are in another one, so the
// view's own buffer field proves nothing about the memory.
bool tallocr_is_own(ggml_tallocr_t alloc, const ggml_tensor * tensor) {
    return tensor->buffer == alloc->buffer && (!tensor->view_src || tensor->view_src->buffer == alloc->buffer);
}

// Common constructor. malloc runs no constructors, so the fields are filled by hand, and measure
// has to be set before the reset, which reads it to choose the size of the first free block. The
// buffer must have a base address; ggml_backend_buffer_get_base asserts it.
ggml_tallocr_t tallocr_make(ggml_backend_buffer_t buffer, bool owned, size_t alignment, bool measure) {
    ggml_tallocr_t alloc = static_cast<ggml_tallocr_t>(malloc(sizeof(struct ggml_tallocr)));
    GGML_ASSERT(alloc != NULL);
    alloc->buffer = buffer;
    alloc->buffer_owned = owned;
    alloc->base = ggml_backend_buffer_get_base(buffer);
    alloc->alignment = alignment;
    alloc->free.n = 0;
    alloc->max_size = 0;
    alloc->measure = measure;
    ggml_tallocr_reset(alloc);
    return alloc;
}

}  // namespace

void lectern_tallocr_free_tensor(ggml_tallocr_t alloc, struct ggml_tensor * tensor) {
    // The allocator can be NULL when it was looked up in the per-tensor array given to
    // ggml_gallocr_alloc_graph_n; such a tensor has nothing to return.
    if (alloc == NULL || !tallocr_is_own(alloc, tensor)) return;  // weights and inputs of other buffers pass through

    const size_t size = aligned_size(alloc, tensor);
    if (!alloc->free.give(tensor->data, size)) {
        ggml_assert_fail(GGML_ASSERT_FILE, __LINE__, "alloc->n_free_blocks < MAX_FREE_BLOCKS && \"out of free blocks\"");
    }
}

int lectern_tallocr_n_free_blocks(ggml_tallocr_t alloc) { return alloc->free.n; }

// Reports block i through the two out parameters. The index isn't checked here: it must lie
// between 0 and lectern_tallocr_n_free_blocks - 1.
void lectern_tallocr_free_block(ggml_tallocr_t alloc, int i, void ** addr, size_t * size) {
    *addr = alloc->free.blocks[i].addr;
    *size = alloc->free.blocks[i].size;
}

extern "C" {

// Works on memory that stays the caller's. The allocator owns the buffer handle made here, but
// that kind of buffer has no free_buffer operation, so freeing the allocator releases the handle
// and leaves data alone.
ggml_tallocr_t ggml_tallocr_new(void * data, size_t size, size_t alignment) {
    ggml_backend_buffer_t buffer = ggml_backend_cpu_buffer_from_ptr(data, size);
    return tallocr_make(buffer, true, alignment, false);
}

ggml_tallocr_t ggml_tallocr_new_measure(size_t alignment) {
    // The address is a made-up nonzero one, since a NULL base would be refused. The allocator
    // starts out as a normal one, so the flag has to be set afterwards and the reset repeated to
    // get the measuring free block.
    ggml_tallocr_t alloc = ggml_tallocr_new((void *) 0x1000, MEASURE_SIZE, alignment);
    alloc->measure = true;
    ggml_tallocr_reset(alloc);
    return alloc;
}

// The buffer is borrowed: it must outlive the allocator, and ggml_tallocr_free doesn't touch it.
// Creating the allocator does run the buffer's reset hook, through ggml_tallocr_reset.
ggml_tallocr_t ggml_tallocr_new_from_buffer(struct ggml_backend_buffer * buffer) {
    return tallocr_make(buffer, false, ggml_backend_buffer_get_alignment(buffer), false);
}

ggml_tallocr_t ggml_tallocr_new_from_buft(struct ggml_backend_buffer_type * buft, size_t size) {
    ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(buft, size);
    if (buffer == NULL) return NULL;
    return tallocr_make(buffer, true, ggml_backend_buffer_get_alignment(buffer), false);
}

ggml_tallocr_t ggml_tallocr_new_measure_from_buft(struct ggml_backend_buffer_type * buft) {
    // A real buffer of one byte is enough here, because it supplies the base, the alignment and
    // the type that computes tensor sizes. The free block then claims far more than the buffer
    // holds, which works because a measuring allocator writes nothing through the addresses.
    ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(buft, 1);
    if (buffer == NULL) return NULL;
    return tallocr_make(buffer, true, ggml_backend_buffer_get_alignment(buffer), true);
}

ggml_tallocr_t ggml_tallocr_new_from_backend(struct ggml_backend * backend, size_t size) {
    return ggml_tallocr_new_from_buft(ggml_backend_get_default_buffer_type(backend), size);
}

ggml_tallocr_t ggml_tallocr_new_measure_from_backend(struct ggml_backend * backend) {
    return ggml_tallocr_new_measure_from_buft(ggml_backend_get_default_buffer_type(backend));
}

struct ggml_backend_buffer * ggml_tallocr_get_buffer(ggml_tallocr_t alloc) { return alloc->buffer; }

void ggml_tallocr_free(ggml_tallocr_t alloc) {
    if (alloc == NULL) return;
    if (alloc->buffer_owned) ggml_backend_buffer_free(alloc->buffer);
    free(alloc);
}

bool ggml_tallocr_is_measure(ggml_tallocr_t alloc) { return alloc->measure; }

// Makes the whole buffer one free block again, starting at the first aligned address. Tensors
// placed earlier keep their data pointers, though their ranges can now be handed out a second
// time, so the caller must be done with them.
void ggml_tallocr_reset(ggml_tallocr_t alloc) {
    const size_t align_offset = aligned_offset(alloc->base, 0, alloc->alignment);
    void * start = (char *) alloc->base + align_offset;
    if (alloc->measure) {
        alloc->free.reset(start, MEASURE_SIZE);
    } else {
        const size_t bsize = ggml_backend_buffer_get_size(alloc->buffer);
        // The bytes skipped for alignment are taken off the size. A 1000-byte buffer whose base
        // needs 48 bytes of padding offers 952; one with no more bytes than the padding offers 0
        // instead of wrapping around to a huge size.
        alloc->free.reset(start, bsize > align_offset ? bsize - align_offset : 0);
        ggml_backend_buffer_reset(alloc->buffer);
    }
}

// Gives an unplaced tensor the best-fitting free range. Views are refused because they share their
// source's memory; they get their address from init_view or ggml_backend_view_init. Running out of
// space is fatal, so buffers have to be sized beforehand, for instance with a measuring allocator.
void ggml_tallocr_alloc(ggml_tallocr_t alloc, struct ggml_tensor * tensor) {
    if (lectern_is_view(tensor)) ggml_assert_fail(GGML_ASSERT_FILE, __LINE__, "!ggml_is_view(tensor)");
    GGML_ASSERT(tensor->data == NULL);

    // Free space starts at an aligned address and is handed out in multiples of the alignment,
    // which is what lets the addresses cut from it stay aligned.
    const size_t size = aligned_size(alloc, tensor);

    size_t max_avail = 0;
    const int best_fit_block = alloc->free.best_fit(size, &max_avail);
    if (best_fit_block == -1) {
        fprintf(stderr, "%s: not enough space in the buffer to allocate %s (needed %zu, largest block available %zu)\n",
                "ggml_tallocr_alloc", tensor->name, size, max_avail);
        GGML_ASSERT(!"not enough space in the buffer");
    }
    void * addr = alloc->free.take(best_fit_block, size);

    tensor->data = addr;
    tensor->buffer = alloc->buffer;
    // The hook may need the final address and buffer, so it runs after both are stored.
    if (!alloc->measure) ggml_backend_buffer_init_tensor(alloc->buffer, tensor);

    // Counted from base rather than from the first aligned address, so the padding at the start is
    // part of the measured size.
    const size_t end = (size_t) ((char *) addr - (char *) alloc->base) + size;
    if (end > alloc->max_size) alloc->max_size = end;
}

// Adds a tenth as a margin: a furthest end of 1000 gives 1100, and 95 gives 104 because the
// division rounds down.
size_t ggml_tallocr_max_size(ggml_tallocr_t alloc) { return alloc->max_size + alloc->max_size / 10; }

}  // extern "C"

// ---- graph allocator ----

namespace {

// Counts that decide when memory can be reused. n_children is the number of source slots still to
// be read, so a node that uses one tensor twice counts as two. n_views is the number of tensors
// that share this one's bytes, including results placed in it in place.
struct hash_node {
    int n_children;
    int n_views;
};

}  // namespace

// Bookkeeping for one placement pass. The tables are indexed alike: slot i of hash_set holds a
// tensor, and slot i of hash_values its counts. During a pass either talloc serves all tensors or
// hash_allocs names an allocator for each slot.
struct ggml_gallocr {
    ggml_tallocr_t talloc;  // the single allocator, set only during ggml_gallocr_alloc_graph

    // The key array is the allocator's own in ggml_gallocr_alloc_graph but borrowed from the
    // caller in ggml_gallocr_alloc_graph_n, which detaches it before returning so that it isn't
    // freed here.
    struct ggml_hash_set hash_set;
    hash_node *          hash_values;
    // Kept apart from hash_set.size, because the records outlive a borrowed key set, after which
    // hash_set.size is 0.
    size_t               hash_values_size;
    ggml_tallocr_t *     hash_allocs;

    // Optional execution order as node indices, where -1 marks a barrier. A length of 0 means
    // plain graph order.
    int * parse_seq;
    int   parse_seq_len;
};

namespace {

// The operation number is checked first because it indexes the table.
bool op_can_inplace(enum ggml_op op) { return lectern::ops::is_op(op) && lectern::ops::op_table[op].inplace; }

// Finds a tensor's counts, adding the tensor to the set on first sight; a new slot counts from
// zero because the records are cleared between passes. The table isn't resized during a pass, so a
// pointer returned here stays valid across later lookups.
hash_node * hash_get(ggml_gallocr_t galloc, ggml_tensor * t) {
    const size_t i = ggml_hash_find_or_insert(galloc->hash_set, t);
    return &galloc->hash_values[i];
}

ggml_tallocr_t node_tallocr(ggml_gallocr_t galloc, ggml_tensor * node) {
    if (galloc->talloc != NULL) return galloc->talloc;
    return galloc->hash_allocs[ggml_hash_find_or_insert(galloc->hash_set, node)];
}

// Points a view at its source's bytes plus its offset. The source must already have an address, so
// sources are placed before the nodes that use them. update_backend is false for a result placed
// in place, which keeps its own backend field instead of taking over the source's.
void init_view(ggml_gallocr_t galloc, ggml_tensor * view, bool update_backend) {
    ggml_tallocr_t alloc = node_tallocr(galloc, view);
    GGML_ASSERT(view->view_src != NULL && view->view_src->data != NULL);
    if (update_backend) view->backend = view->view_src->backend;
    view->buffer = alloc->buffer;
    view->data = (char *) view->view_src->data + view->view_offs;
    if (!alloc->measure) ggml_backend_buffer_init_tensor(alloc->buffer, view);
}

// Gives a tensor its memory by the first rule that fits: keep an address it already has, follow
// the source if it is a view, take over the memory of an operand that nobody else will read, or
// ask the allocator for a new range.
void allocate_node(ggml_gallocr_t galloc, ggml_tensor * node) {
    ggml_tallocr_t alloc = node_tallocr(galloc, node);
    if (node->data != NULL) return;

    if (lectern_is_view(node)) {
        init_view(galloc, node, true);
        return;
    }
    if (op_can_inplace(node->op)) {
        for (int i = 0; i < GGML_MAX_SRC; i++) {
            ggml_tensor * parent = node->src[i];
            if (parent == NULL) break;
            // the source's memory must be this allocator's, and this node its last reader
            if (!tallocr_is_own(alloc, parent)) continue;
            hash_node * p_hn = hash_get(galloc, parent);
            // One remaining reader means this node is it, since counts drop only after a node has
            // been placed. A node reading the same tensor in two slots sees a count of 2 and gets
            // separate memory. Equal layout ensures that each result element lands exactly on the
            // operand element it replaces.
            if (parent->data != NULL && p_hn->n_children == 1 && p_hn->n_views == 0 &&
                lectern_same_layout(node, parent)) {
                if (lectern_is_view(parent)) {
                    ggml_tensor * view_src = parent->view_src;
                    hash_node * vs_hn = hash_get(galloc, view_src);
                    // For an operand that is itself a view, the underlying tensor must have no
                    // readers left and no other view, and the operand must start at its first
                    // byte. Otherwise writing the result would destroy bytes someone still needs.
                    if (vs_hn->n_views == 1 && vs_hn->n_children == 0 && view_src->data == parent->data) {
                        node->view_src = view_src;
                        // The count of the underlying tensor goes from 1 to 2. It falls to 1 when
                        // the operand is finished and to 0 when this node's last reader is, and
                        // only then is the range freed.
                        vs_hn->n_views += 1;
                        init_view(galloc, node, false);
                        return;
                    }
                } else {
                    // The node becomes a view of its operand. When the operand's reader count
                    // reaches 0, the extra view keeps the range from being freed; it is released
                    // through the view branch once the node itself has been read for the last
                    // time.
                    node->view_src = parent;
                    p_hn->n_views += 1;
                    init_view(galloc, node, false);
                    return;
                }
            }
        }
    }
    ggml_tallocr_alloc(alloc, node);
}

void free_node(ggml_gallocr_t galloc, ggml_tensor * node) {
    lectern_tallocr_free_tensor(node_tallocr(galloc, node), node);
}

// Places a graph in two passes: the first counts the uses of each tensor, the second walks the
// execution order, placing nodes and releasing operands whose counts reach zero. A tensor that no
// node reads isn't released at all, so the graph's final results keep their bytes.
void alloc_graph_impl(ggml_gallocr_t galloc, struct ggml_cgraph * gf) {
    const int * parse_seq = galloc->parse_seq;
    const int parse_seq_len = galloc->parse_seq_len;

    // count the readers and views of every tensor
    for (int i = 0; i < gf->n_nodes; i++) {
        ggml_tensor * node = gf->nodes[i];
        if (lectern_is_view(node)) {
            hash_get(galloc, node->view_src)->n_views += 1;
            // A view that already has an address but no buffer is completed here, before
            // placement, because allocate_node skips tensors that have data.
            if (node->buffer == NULL && node->data != NULL) init_view(galloc, node, true);
        }
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            ggml_tensor * parent = node->src[j];
            if (parent == NULL) break;
            hash_get(galloc, parent)->n_children += 1;
            if (lectern_is_view(parent) && parent->buffer == NULL && parent->data != NULL) {
                init_view(galloc, parent, true);
            }
        }
    }

    int last_barrier_pos = 0;
    // With a parse sequence the length counts its barriers too, so ind is a position in the
    // sequence and i the node's index.
    const int n_nodes = parse_seq_len ? parse_seq_len : gf->n_nodes;
    for (int ind = 0; ind < n_nodes; ind++) {
        const int i = parse_seq_len ? parse_seq[ind] : ind;
        if (i != -1) {
            ggml_tensor * node = gf->nodes[i];
            for (int j = 0; j < GGML_MAX_SRC; j++) {
                ggml_tensor * parent = node->src[j];
                if (parent == NULL) break;
                // Operands go first. This is where leaves get their memory, just before their
                // first use, and it gives a view's source an address before init_view needs it.
                allocate_node(galloc, parent);
            }
            // The node is placed before its operands are released below. The other way round, its
            // result could land on bytes it still has to read.
            allocate_node(galloc, node);
        }

        // Without a sequence, operands are released after each node. With one, release waits for a
        // barrier, so that nodes between two barriers don't get memory that a neighbour in the
        // same stretch still reads.
        if (parse_seq_len == 0 || i == -1) {
            // For the sequence 0, 1, -1, 2, -1 the barrier at position 2 settles positions 0 and
            // 1, and the one at position 4 settles position 3. Nodes after the last barrier
            // release nothing.
            const int update_start = parse_seq_len ? last_barrier_pos : ind;
            const int update_end = parse_seq_len ? ind : ind + 1;
            for (int k = update_start; k < update_end; k++) {
                const int node_i = parse_seq_len ? parse_seq[k] : k;
                ggml_tensor * node = gf->nodes[node_i];
                for (int j = 0; j < GGML_MAX_SRC; j++) {
                    ggml_tensor * parent = node->src[j];
                    if (parent == NULL) break;
                    hash_node * p_hn = hash_get(galloc, parent);
                    p_hn->n_children -= 1;
                    if (p_hn->n_children == 0 && p_hn->n_views == 0) {
                        if (lectern_is_view(parent)) {
                            ggml_tensor * view_src = parent->view_src;
                            hash_node * vs_hn = hash_get(galloc, view_src);
                            // A finished view gives up its hold on the source. The source is freed
                            // here if this was its last view and its readers are done; if readers
                            // remain, the last of them frees it in the other branch.
                            vs_hn->n_views -= 1;
                            if (vs_hn->n_views == 0 && vs_hn->n_children == 0) free_node(galloc, view_src);
                        } else {
                            free_node(galloc, parent);
                        }
                    }
                }
            }
            if (parse_seq_len) last_barrier_pos = ind + 1;
        }
    }
}

}  // namespace

extern "C" {

ggml_gallocr_t ggml_gallocr_new(void) {
    // Zeroed memory is a valid empty state: no tables, no sequence, no allocator. The tables are
    // created by the first graph.
    ggml_gallocr_t galloc = static_cast<ggml_gallocr_t>(calloc(1, sizeof(struct ggml_gallocr)));
    GGML_ASSERT(galloc != NULL);
    return galloc;
}

void ggml_gallocr_free(ggml_gallocr_t galloc) {
    if (galloc == NULL) return;
    free(galloc->hash_set.keys);
    free(galloc->hash_values);
    free(galloc->hash_allocs);
    free(galloc->parse_seq);
    free(galloc);
}

// Copies the list, so the caller may free its own. A length of 0 or less drops the sequence and
// returns to graph order.
void ggml_gallocr_set_parse_seq(ggml_gallocr_t galloc, const int * list, int n) {
    free(galloc->parse_seq);
    galloc->parse_seq = NULL;
    galloc->parse_seq_len = 0;
    if (n <= 0) return;
    galloc->parse_seq = static_cast<int *>(malloc(sizeof(int) * (size_t) n));
    GGML_ASSERT(galloc->parse_seq != NULL);
    memcpy(galloc->parse_seq, list, sizeof(int) * (size_t) n);
    galloc->parse_seq_len = n;
}

// Places all the graph's unplaced tensors with one allocator and returns the size needed with its
// margin. That figure covers everything the allocator has placed so far, not just this graph. The
// allocator isn't reset here.
size_t ggml_gallocr_alloc_graph(ggml_gallocr_t galloc, ggml_tallocr_t talloc, struct ggml_cgraph * graph) {
    const size_t hash_size = graph->visited_hash_table.size;
    // The tables grow to the largest graph seen and are then reused. After a pass with a borrowed
    // key set the size is 0, so they are built anew.
    if (galloc->hash_set.size < hash_size) {
        free(galloc->hash_set.keys);
        free(galloc->hash_values);
        galloc->hash_set.keys = static_cast<ggml_tensor **>(malloc(sizeof(ggml_tensor *) * hash_size));
        galloc->hash_values = static_cast<hash_node *>(malloc(sizeof(hash_node) * hash_size));
        GGML_ASSERT(galloc->hash_set.keys != NULL && galloc->hash_values != NULL);
        galloc->hash_set.size = hash_size;
        galloc->hash_values_size = hash_size;
    }
    // every slot in use must start empty, including slots a larger earlier graph left behind
    memset(galloc->hash_set.keys, 0, sizeof(ggml_tensor *) * galloc->hash_set.size);
    memset(galloc->hash_values, 0, sizeof(hash_node) * galloc->hash_set.size);

    galloc->talloc = talloc;
    alloc_graph_impl(galloc, graph);
    // node_tallocr prefers this pointer over the per-slot array, so it must not outlive the call.
    galloc->talloc = NULL;
    // Records stay zero between graphs (the scheduler's path relies on it).
    for (size_t i = 0; i < galloc->hash_set.size; ++i) {
        if (galloc->hash_set.keys[i] != NULL) memset(&galloc->hash_values[i], 0, sizeof(hash_node));
    }
    return ggml_tallocr_max_size(talloc);
}

// Variant in which each tensor has its own allocator. Slot i of hash_node_talloc belongs to the
// tensor in slot i of hash_set, and both arrays remain the caller's. No size is returned; the
// caller can ask its allocators.
void ggml_gallocr_alloc_graph_n(ggml_gallocr_t galloc, struct ggml_cgraph * graph, struct ggml_hash_set hash_set,
                                ggml_tallocr_t * hash_node_talloc) {
    const size_t hash_size = hash_set.size;
    GGML_ASSERT(hash_size >= (size_t)(graph->n_nodes + graph->n_leafs));

    galloc->talloc = NULL;

    if (galloc->hash_values == NULL || galloc->hash_values_size < hash_size) {
        free(galloc->hash_values);
        // calloc, because the counts are assumed to be zero at the start and aren't cleared before
        // the pass.
        galloc->hash_values = static_cast<hash_node *>(calloc(hash_size, sizeof(hash_node)));
        GGML_ASSERT(galloc->hash_values != NULL);
        galloc->hash_values_size = hash_size;
    }
    // the caller's set is already filled; its slots index the caller's allocator array
    free(galloc->hash_set.keys);
    galloc->hash_set = hash_set;

    galloc->hash_allocs = hash_node_talloc;

    alloc_graph_impl(galloc, graph);

    // Leave the records zero for the next graph: only slots that hold a tensor were written, and
    // clearing just those is far cheaper than clearing the whole table every decode step.
    for (size_t i = 0; i < hash_size; ++i) {
        if (hash_set.keys[i] != NULL) memset(&galloc->hash_values[i], 0, sizeof(hash_node));
    }

    // Lets go of the caller's arrays. Otherwise ggml_gallocr_free or the next graph would free
    // memory that isn't this allocator's.
    galloc->hash_set.keys = NULL;
    galloc->hash_set.size = 0;
    galloc->hash_allocs = NULL;
}

}  // extern "C"

// ---- legacy pair ----

struct ggml_allocr {
    // Both halves belong to the pair and are freed with it.
    ggml_tallocr_t talloc;
    ggml_gallocr_t galloc;
};

namespace {

ggml_allocr_t allocr_make(ggml_tallocr_t talloc) {
    // Passes on the failure of a constructor that couldn't get its buffer, so callers of the
    // ggml_allocr functions see NULL as well.
    if (talloc == NULL) return NULL;
    ggml_allocr_t alloc = static_cast<ggml_allocr_t>(malloc(sizeof(struct ggml_allocr)));
    GGML_ASSERT(alloc != NULL);
    alloc->talloc = talloc;
    alloc->galloc = ggml_gallocr_new();
    return alloc;
}

}  // namespace

extern "C" {

ggml_allocr_t ggml_allocr_new(void * data, size_t size, size_t alignment) {
    return allocr_make(ggml_tallocr_new(data, size, alignment));
}

ggml_allocr_t ggml_allocr_new_measure(size_t alignment) { return allocr_make(ggml_tallocr_new_measure(alignment)); }

ggml_allocr_t ggml_allocr_new_from_buffer(struct ggml_backend_buffer * buffer) {
    return allocr_make(ggml_tallocr_new_from_buffer(buffer));
}

ggml_allocr_t ggml_allocr_new_from_backend(struct ggml_backend * backend, size_t size) {
    return allocr_make(ggml_tallocr_new_from_backend(backend, size));
}

ggml_allocr_t ggml_allocr_new_measure_from_backend(struct ggml_backend * backend) {
    return allocr_make(ggml_tallocr_new_measure_from_backend(backend));
}

struct ggml_backend_buffer * ggml_allocr_get_buffer(ggml_allocr_t alloc) { return ggml_tallocr_get_buffer(alloc->talloc); }

void ggml_allocr_set_parse_seq(ggml_allocr_t alloc, const int * list, int n) {
    ggml_gallocr_set_parse_seq(alloc->galloc, list, n);
}

void ggml_allocr_free(ggml_allocr_t alloc) {
    if (alloc == NULL) return;
    ggml_gallocr_free(alloc->galloc);
    ggml_tallocr_free(alloc->talloc);
    free(alloc);
}

bool ggml_allocr_is_measure(ggml_allocr_t alloc) { return ggml_tallocr_is_measure(alloc->talloc); }

void ggml_allocr_reset(ggml_allocr_t alloc) { ggml_tallocr_reset(alloc->talloc); }

void ggml_allocr_alloc(ggml_allocr_t alloc, struct ggml_tensor * tensor) { ggml_tallocr_alloc(alloc->talloc, tensor); }

size_t ggml_allocr_max_size(ggml_allocr_t alloc) { return ggml_tallocr_max_size(alloc->talloc); }

size_t ggml_allocr_alloc_graph(ggml_allocr_t alloc, struct ggml_cgraph * graph) {
    return ggml_gallocr_alloc_graph(alloc->galloc, alloc->talloc, graph);
}

}  // extern "C"

// ---- a context's tensors in buffers of one type ----

namespace {

// Buffers obtained so far for one context. free_all leaves the list empty, so a failing caller can
// return at once without cleaning up again.
struct buffer_list {
    ggml_backend_buffer_t * items = nullptr;
    size_t                  n = 0;

    void free_all() {
        for (size_t i = 0; i < n; ++i) ggml_backend_buffer_free(items[i]);
        free(items);
        items = nullptr;
        n = 0;
    }
};

// Places the tensors [first, last) in a new buffer of `size` bytes; false when it can't be had.
bool alloc_tensor_range(ggml_context * ctx, ggml_tensor * first, ggml_tensor * last, ggml_backend_buffer_type_t buft,
                        size_t size, buffer_list & list) {
    ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(buft, size);
    if (buffer == NULL) {
        list.free_all();
        return false;
    }
    // A short-lived allocator that borrows the buffer; freeing it after the loop leaves the buffer
    // and the placed tensors as they are.
    ggml_tallocr_t talloc = ggml_tallocr_new_from_buffer(buffer);
    for (ggml_tensor * t = first; t != last; t = ggml_get_next_tensor(ctx, t)) {
        if (t->data == NULL) {
            if (t->view_src == NULL) {
                ggml_tallocr_alloc(talloc, t);
            } else {
                // The view is registered with this range's buffer even if its source was placed in
                // an earlier one. Its address still comes from the source, which must have been
                // placed by now.
                ggml_backend_view_init(buffer, t);
            }
        } else if (t->view_src != NULL && t->buffer == NULL) {
            // A view with an address but no buffer gets both set here. Other tensors that already
            // have data are left where they are.
            ggml_backend_view_init(buffer, t);
        }
    }
    ggml_tallocr_free(talloc);

    ggml_backend_buffer_t * items =
        static_cast<ggml_backend_buffer_t *>(realloc(list.items, sizeof(ggml_backend_buffer_t) * (list.n + 1)));
    GGML_ASSERT(items != NULL);
    list.items = items;
    list.items[list.n++] = buffer;
    return true;
}

}  // namespace

extern "C" {

// Splits the context's tensors, in order, into ranges that fit the type's largest buffer, with one
// buffer for each range. NULL means either that a buffer couldn't be had or a tensor was too
// large, or that nothing needed memory. The caller owns the returned buffer.
struct ggml_backend_buffer * ggml_backend_alloc_ctx_tensors_from_buft(struct ggml_context * ctx,
                                                                      struct ggml_backend_buffer_type * buft) {
    GGML_ASSERT(ggml_get_no_alloc(ctx) == true);

    const size_t alignment = ggml_backend_buft_get_alignment(buft);
    const size_t max_size = ggml_backend_buft_get_max_size(buft);

    buffer_list list;
    size_t cur_buf_size = 0;
    ggml_tensor * first = ggml_get_first_tensor(ctx);
    for (ggml_tensor * t = first; t != NULL; t = ggml_get_next_tensor(ctx, t)) {
        size_t this_size = 0;
        // Views and tensors that already have data add no bytes, but they stay in the range, so
        // alloc_tensor_range still gets to set up the views.
        if (t->data == NULL && t->view_src == NULL) {
            // Padded the same way the tensor allocator rounds sizes, so the sum is what the range
            // will really take: 100 bytes at alignment 64 count as 128.
            this_size = GGML_PAD(ggml_backend_buft_get_alloc_size(buft, t), alignment);
        }
        if (this_size > max_size) {
            fprintf(stderr,
                    "%s: tensor %s is too large to fit in a %s buffer (tensor size: %zu, max buffer size: %zu)\n",
                    "ggml_backend_alloc_ctx_tensors_from_buft", t->name, ggml_backend_buft_name(buft), this_size,
                    max_size);
            list.free_all();
            return NULL;
        }
        // With a limit of 1000 and three tensors of 384 bytes, the third would make 1152, so the
        // first two get a buffer of 768 and a new range starts with 384. A range closed here is
        // never empty, since a single tensor within the limit fits an empty one.
        if (cur_buf_size + this_size > max_size) {
            if (!alloc_tensor_range(ctx, first, t, buft, cur_buf_size, list)) return NULL;
            first = t;
            cur_buf_size = this_size;
        } else {
            cur_buf_size += this_size;
        }
    }
    // Places the last open range. The size is 0 only if no tensor needed memory, and then no
    // buffer is created.
    if (cur_buf_size > 0) {
        if (!alloc_tensor_range(ctx, first, NULL, buft, cur_buf_size, list)) return NULL;
    }

    if (list.n == 0) return NULL;
    ggml_backend_buffer_t result;
    if (list.n == 1) {
        result = list.items[0];
    } else {
        // Several buffers are wrapped so that the caller frees one handle. The wrapper copies the
        // pointers, which is why the array can be freed in both cases.
        result = ggml_backend_multi_buffer_alloc_buffer(list.items, list.n);
    }
    free(list.items);
    return result;
}

struct ggml_backend_buffer * ggml_backend_alloc_ctx_tensors(struct ggml_context * ctx, struct ggml_backend * backend) {
    return ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_get_default_buffer_type(backend));
}

}  // extern "C"
