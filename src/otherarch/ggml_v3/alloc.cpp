// The v3 graph allocator: one buffer (or, when measuring, a reserved address range), a free list
// shared with the current library's tensor allocator (core/alloc/free_blocks.h), per-graph child
// and view counts in a fixed open-addressing table, in-place reuse for element-wise results.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "core/alloc/free_blocks.h"
#include "core/tensor/graph.h"
#include "ggml_v3-alloc.h"
#include "otherarch/ggml_v3/alloc-impl.h"
#include "otherarch/ggml_v3/policy.h"

// Fixed capacity of the free list. Release is where it runs out: a range that cannot be given back
// ends the process.
#define MAX_FREE_BLOCKS 256

namespace {

constexpr int kHashSize = 32771;       // distinct tensors per graph allocation
constexpr int kMaxParseSeq = 16384;    // parse-sequence entries
constexpr int kMeasureTries = 38;      // 2^37 bytes halved down to 1

// n_children counts source slots, not distinct readers: a node that reads x twice adds 2, so x is
// not taken over in place and is released at the second decrement. n_views counts graph nodes
// whose view_src is the tensor.
struct hash_node {
    int32_t n_children;
    int32_t n_views;
};

}  // namespace

// Created with calloc, so no constructor runs and every member must be valid as zero bytes.
// max_size is the highest end offset handed out so far; no function here lowers it, not even a
// reset.
struct ggml_v3_allocr {
    void * data;
    size_t size;
    size_t alignment;
    lectern::core::alloc::free_list<MAX_FREE_BLOCKS> free;  // n_free_block_v3s, free_blocks
    ggml_v3_tensor * hash_keys[kHashSize];  // the tensors counted, by the graphs' probe (core/tensor/graph.h)
    hash_node hash_values[kHashSize];       // their counts, slot for slot
    size_t max_size;
    bool measure;
    int32_t parse_seq[kMaxParseSeq];
    int32_t parse_seq_len;
};

namespace {

using P = lectern::v3::policy;

[[noreturn]] void fail(int line, const char * cond) { P::fail(line, cond); }

// Rounds up to the alignment: with 32, 100 bytes become 128 and 96 stay 96. Taking and giving back
// must both use this size, or the free list would drift from what was handed out.
size_t aligned_size(const ggml_v3_allocr * alloc, const ggml_v3_tensor * t) {
    const size_t size = ggml_v3_nbytes(t);
    return size + ((alloc->alignment - (size % alloc->alignment)) % alloc->alignment);
}

// Ranges up to the peak belong to the allocator; weights and other outside tensors do not.
bool is_own(const ggml_v3_allocr * alloc, const ggml_v3_tensor * t) {
    const char * d = static_cast<const char *>(t->data);
    const char * base = static_cast<const char *>(alloc->data);
    return d != nullptr && d >= base && d < base + alloc->max_size;
}

bool is_view(const ggml_v3_tensor * t) { return t->view_src != nullptr; }

// Finds the tensor's counts, entering it with zeros on first sight. Slots never move, so a
// returned pointer stays valid while further tensors are entered.
hash_node * hash_get(ggml_v3_allocr * alloc, ggml_v3_tensor * t) {
    const ggml_v3_hash_set set = {kHashSize, alloc->hash_keys};
    const size_t i = lectern::core::tensor::hash_find(set, t);
    if (i == lectern::core::tensor::hashtable_full) fail(__LINE__, "false");
    if (alloc->hash_keys[i] == nullptr) {
        alloc->hash_keys[i] = t;
        // Needed because alloc_graph clears only the keys; the slot may still hold counts from an
        // earlier graph.
        alloc->hash_values[i] = {0, 0};
    }
    return &alloc->hash_values[i];
}

// Strides are compared as well as extents, so a permuted source is refused even when its byte size
// matches.
bool same_layout(const ggml_v3_tensor * a, const ggml_v3_tensor * b) {
    if (a->type != b->type) return false;
    for (int i = 0; i < GGML_V3_MAX_DIMS; ++i) {
        if (a->ne[i] != b->ne[i] || a->nb[i] != b->nb[i]) return false;
    }
    return true;
}

bool can_run_in_place(int op) {
    switch (op) {
        case GGML_V3_OP_ADD:
        case GGML_V3_OP_ADD1:
        case GGML_V3_OP_SUB:
        case GGML_V3_OP_MUL:
        case GGML_V3_OP_DIV:
        case GGML_V3_OP_SQR:
        case GGML_V3_OP_SQRT:
        case GGML_V3_OP_LOG:
        case GGML_V3_OP_RMS_NORM:
        case GGML_V3_OP_SCALE:
        case GGML_V3_OP_CONT:
        case GGML_V3_OP_DIAG_MASK_INF:
        case GGML_V3_OP_DIAG_MASK_ZERO:
        case GGML_V3_OP_SOFT_MAX:
        case GGML_V3_OP_ROPE:
        case GGML_V3_OP_UNARY:
            return true;
        default:
            return false;
    }
}

void allocate_node(ggml_v3_allocr * alloc, ggml_v3_tensor * node) {
    // Weights, and sources placed by an earlier node, already have an address and keep it.
    if (node->data != nullptr) return;
    if (is_view(node)) {
        // view_src must have its address by now; the view itself takes nothing from the free list.
        node->data = static_cast<char *>(node->view_src->data) + node->view_offs;
        return;
    }
    if (can_run_in_place(node->op)) {
        for (int i = 0; i < GGML_V3_MAX_SRC; ++i) {
            ggml_v3_tensor * parent = node->src[i];
            if (parent == nullptr) break;
            if (!is_own(alloc, parent)) continue;
            const hash_node * p = hash_get(alloc, parent);
            // Counts drop only after a reader has been placed, so 1 means this node is the last
            // reader. If nodes 3 and 7 read x, node 3 sees 2 and moves on, while node 7 sees 1 and
            // may take x over.
            if (p->n_children != 1 || p->n_views != 0 || !same_layout(node, parent)) continue;
            if (!is_view(parent)) {
                node->data = parent->data;  // the only reader writes over it
                return;
            }
            const hash_node * root = hash_get(alloc, parent->view_src);
            // A view's memory is its root's, so the root must have no direct reader left, no
            // second view, and start at the same address. For r, v = reshape(r), n = scale(v):
            // once v is done r stands at 0 children and 1 view, and n may write over it.
            if (root->n_children == 0 && root->n_views == 1 && parent->view_src->data == parent->data) {
                node->data = parent->data;
                return;
            }
        }
    }
    ggml_v3_allocr_alloc(alloc, node);
}

// Sources come first because both the view address and the in-place test read their data pointers.
// This also places graph inputs that have no address yet.
void place_with_sources(ggml_v3_allocr * alloc, ggml_v3_tensor * node) {
    for (int j = 0; j < GGML_V3_MAX_SRC; ++j) {
        if (node->src[j] == nullptr) break;
        allocate_node(alloc, node->src[j]);
    }
    allocate_node(alloc, node);
}

// The node's sources lose a reader; a source nobody reads any more is released, unless the node
// took its memory over.
void release_sources(ggml_v3_allocr * alloc, ggml_v3_tensor * node) {
    // Must walk the source slots exactly as the counting loop in alloc_graph does, stopping at the
    // first null, or the counts would not return to zero.
    for (int j = 0; j < GGML_V3_MAX_SRC; ++j) {
        ggml_v3_tensor * parent = node->src[j];
        if (parent == nullptr) break;
        hash_node * p = hash_get(alloc, parent);
        p->n_children -= 1;
        if (p->n_children != 0 || p->n_views != 0) continue;
        if (is_view(parent)) {
            ggml_v3_tensor * root = parent->view_src;
            hash_node * r = hash_get(alloc, root);
            r->n_views -= 1;
            // A dead view frees nothing itself; it takes one view off its root, and the last one
            // releases the root's range.
            if (r->n_children == 0 && r->n_views == 0 && root->data != node->data) ggml_v3_allocr_free_tensor(alloc, root);
        } else if (parent->data != node->data) {
            ggml_v3_allocr_free_tensor(alloc, parent);
        }
    }
}

}  // namespace

void ggml_v3_allocr_free_tensor(ggml_v3_allocr * alloc, ggml_v3_tensor * t) {
    // Weights and other tensors outside the buffer pass through here too and are left alone.
    if (!is_own(alloc, t)) return;
    if (!alloc->free.give(t->data, aligned_size(alloc, t))) {
        fail(__LINE__, "alloc->n_free_block_v3s < MAX_FREE_BLOCKS && \"out of free blocks\"");
    }
}

int ggml_v3_allocr_n_free_blocks(const ggml_v3_allocr * alloc) { return alloc->free.n; }

// i must lie in [0, ggml_v3_allocr_n_free_blocks).
void ggml_v3_allocr_free_block(const ggml_v3_allocr * alloc, int i, void ** addr, size_t * size) {
    *addr = alloc->free.blocks[i].addr;
    *size = alloc->free.blocks[i].size;
}

// The buffer stays the caller's: ggml_v3_allocr_free does not release it. The parse sequence
// starts empty, so graphs are placed in node order.
ggml_v3_allocr * ggml_v3_allocr_new(void * data, size_t size, size_t alignment) {
    ggml_v3_allocr * alloc = static_cast<ggml_v3_allocr *>(calloc(1, sizeof(ggml_v3_allocr)));
    if (alloc == nullptr) fail(__LINE__, "alloc != NULL");
    alloc->data = data;
    alloc->size = size;
    alloc->alignment = alignment;
    alloc->measure = false;
    ggml_v3_allocr_reset(alloc);
    return alloc;
}

ggml_v3_allocr * ggml_v3_allocr_new_measure(size_t alignment) {
    ggml_v3_allocr * alloc = static_cast<ggml_v3_allocr *>(calloc(1, sizeof(ggml_v3_allocr)));
    if (alloc == nullptr) fail(__LINE__, "alloc != NULL");
    size_t size = (size_t)1 << 37;  // 128 GiB of address space, never touched
    // Each refused reservation is retried at half the size: 128 GiB, then 64 GiB, and so on.
    for (int attempt = 0; attempt < kMeasureTries; ++attempt, size /= 2) {
        // PROT_NONE makes any access fault: tensors placed while measuring get addresses for
        // arithmetic only, never storage.
        void * base = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base != MAP_FAILED && base != nullptr) {
            memset(alloc, 0, sizeof *alloc);
            alloc->data = base;
            alloc->size = size;
            alloc->alignment = alignment;
            alloc->measure = true;
            ggml_v3_allocr_reset(alloc);
            return alloc;
        }
    }
    fail(__LINE__, "!\"failed to allocate virtual memory for measure buffer\"");
}

void ggml_v3_allocr_free(ggml_v3_allocr * alloc) {
    if (alloc == nullptr) return;
    // Only a measuring allocator owns its range; size is still the length that was mapped.
    if (alloc->measure) munmap(alloc->data, alloc->size);
    free(alloc);
}

bool ggml_v3_allocr_is_measure(ggml_v3_allocr * alloc) { return alloc->measure; }

void ggml_v3_allocr_reset(ggml_v3_allocr * alloc) {
    // Bytes to the first aligned address: data at 1000 with alignment 32 gives 24, so the list
    // starts at 1024. A buffer no larger than the padding yields an empty range instead of an
    // unsigned wrap.
    const size_t pad = (alloc->alignment - ((uintptr_t)alloc->data % alloc->alignment)) % alloc->alignment;
    alloc->free.reset(static_cast<char *>(alloc->data) + pad, alloc->size > pad ? alloc->size - pad : 0);
}

// The list is copied, so the caller may drop it. Its entries are checked only when a graph is
// allocated, and n = 0 restores plain node order.
void ggml_v3_allocr_set_parse_seq(ggml_v3_allocr * alloc, const int * list, int n) {
    if (!(n >= 0 && n <= kMaxParseSeq)) fail(__LINE__, "n >= 0 && n <= 16384");
    for (int i = 0; i < n; ++i) alloc->parse_seq[i] = list[i];
    alloc->parse_seq_len = n;
}

void ggml_v3_allocr_alloc(ggml_v3_allocr * alloc, ggml_v3_tensor * tensor) {
    const size_t size = aligned_size(alloc, tensor);
    size_t largest = 0;
    const int best = alloc->free.best_fit(size, &largest);
    if (best < 0) {
        fprintf(stderr, "%s: not enough space in the buffer (needed %zu, largest block available %zu)\n",
                "ggml_v3_allocr_alloc", size, largest);
        fail(__LINE__, "!\"not enough space in the buffer\"");
    }
    tensor->data = alloc->free.take(best, size);
    // Measured from the start of the buffer, not from the aligned start, so the peak includes the
    // padding: 24 bytes of it and a first tensor of 128 give 152.
    const size_t end = (size_t)(static_cast<char *>(tensor->data) - static_cast<char *>(alloc->data)) + size;
    if (end > alloc->max_size) alloc->max_size = end;
}

size_t ggml_v3_allocr_max_size(ggml_v3_allocr * alloc) { return alloc->max_size; }

size_t ggml_v3_allocr_alloc_graph(ggml_v3_allocr * alloc, ggml_v3_cgraph * graph) {
    // Counting must finish for the whole graph before anything is placed, since the in-place test
    // relies on readers still to come.
    memset(alloc->hash_keys, 0, sizeof alloc->hash_keys);

    // readers and views of every tensor
    for (int i = 0; i < graph->n_nodes; ++i) {
        ggml_v3_tensor * node = graph->nodes[i];
        if (is_view(node)) hash_get(alloc, node->view_src)->n_views += 1;
        for (int j = 0; j < GGML_V3_MAX_SRC; ++j) {
            if (node->src[j] == nullptr) break;
            hash_get(alloc, node->src[j])->n_children += 1;
        }
    }

    if (alloc->parse_seq_len == 0) {
        for (int i = 0; i < graph->n_nodes; ++i) {
            place_with_sources(alloc, graph->nodes[i]);
            // Released only after the node is placed, so a result never lands on its own sources
            // except by deliberate takeover; the next node can use the space.
            release_sources(alloc, graph->nodes[i]);
        }
    } else {
        // With a sequence, -1 marks a barrier, and sources are released only there, so nodes
        // between two barriers do not reuse each other's freed memory. For 0, 1, -1, 2, -1 the
        // first barrier releases the sources of nodes 0 and 1, the second those of node 2.
        int barrier = 0;
        for (int p = 0; p < alloc->parse_seq_len; ++p) {
            const int entry = alloc->parse_seq[p];
            if (entry < -1 || entry >= graph->n_nodes) fail(__LINE__, "entry >= -1 && entry < graph->n_nodes");
            if (entry != -1) {
                place_with_sources(alloc, graph->nodes[entry]);
                continue;
            }
            for (int q = barrier; q < p; ++q) release_sources(alloc, graph->nodes[alloc->parse_seq[q]]);
            // Starting past the -1 keeps the release loop from ever using it as a node index.
            barrier = p + 1;
        }
    }
    // The peak over everything allocated since creation, not this graph's alone.
    return alloc->max_size;
}
