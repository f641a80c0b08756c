// Graph files (a graph with its leafs' data), the graph listing and Graphviz drawings.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/sysinfo.h>
#include <vector>

#include "ggml/file_replace.h"
#include "ggml/ggml-impl.h"
#include "ggml/op_table.h"

namespace {

constexpr size_t kHeaderSize = 24;
constexpr size_t kRecordHead = 200;  // type, op, four (ne, nb) pairs, name, op_params
constexpr size_t kNodeRecord = kRecordHead + GGML_MAX_SRC * sizeof(int32_t);

// ---- export ----

// Index of an operand in the file: leafs first, then nodes; -1 when it is in neither.
int32_t file_index(const ggml_cgraph * cgraph, const ggml_tensor * t) {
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

void put_bytes(std::vector<uint8_t> & out, const void * p, size_t n) {
    const uint8_t * b = static_cast<const uint8_t *>(p);
    out.insert(out.end(), b, b + n);
}

template <typename T>
void put(std::vector<uint8_t> & out, T v) {
    put_bytes(out, &v, sizeof v);
}

void put_record_head(std::vector<uint8_t> & out, const ggml_tensor * t) {
    put<uint32_t>(out, (uint32_t) t->type);
    put<uint32_t>(out, (uint32_t) t->op);
    for (int j = 0; j < GGML_MAX_DIMS; ++j) {
        put<uint64_t>(out, (uint64_t) t->ne[j]);
        put<uint64_t>(out, (uint64_t) t->nb[j]);
    }
    put_bytes(out, t->name, GGML_MAX_NAME);
    put_bytes(out, t->op_params, GGML_MAX_OP_PARAMS);
}

void print_tensor_line(const char * arg, const ggml_tensor * t) {
    const int64_t * ne = t->ne;
    const size_t * nb = t->nb;
    fprintf(stdout, "%-6s %-6s %-12s %8d %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 " %16zu %16zu %16zu %16zu %16p %32s\n",
            arg, ggml_type_name(t->type), ggml_op_name(t->op), ggml_n_dims(t), ne[0], ne[1], ne[2], ne[3], nb[0],
            nb[1], nb[2], nb[3], t->data, t->name);
}

// ---- import ----

bool mul_ok(uint64_t a, uint64_t b, uint64_t * r) { return !__builtin_mul_overflow(a, b, r); }
bool add_ok(uint64_t a, uint64_t b, uint64_t * r) { return !__builtin_add_overflow(a, b, r); }

struct record {
    uint32_t type;
    uint32_t op;
    int64_t ne[GGML_MAX_DIMS];
    uint64_t nb[GGML_MAX_DIMS];
    const uint8_t * name;       // GGML_MAX_NAME bytes
    const uint8_t * op_params;  // GGML_MAX_OP_PARAMS bytes
};

record read_record(const uint8_t * p) {
    record r;
    memcpy(&r.type, p + 0, 4);
    memcpy(&r.op, p + 4, 4);
    for (int j = 0; j < GGML_MAX_DIMS; ++j) {
        uint64_t ne;
        memcpy(&ne, p + 8 + 16 * j, 8);
        memcpy(&r.nb[j], p + 16 + 16 * j, 8);
        r.ne[j] = (int64_t) ne;
    }
    r.name = p + 72;
    r.op_params = p + 136;
    return r;
}

bool type_ok(uint32_t type) {
    return type < GGML_TYPE_COUNT && type != 4 && type != 5;
}

// The tensor's shape is one the library can hold: counts not negative, whole blocks per row,
// and a packed size that fits 64 bits.
bool shape_ok(const record & r, uint64_t * packed) {
    const uint64_t blck = (uint64_t) ggml_blck_size((ggml_type) r.type);
    for (int j = 0; j < GGML_MAX_DIMS; ++j) {
        if (r.ne[j] < 0) {
            return false;
        }
    }
    if ((uint64_t) r.ne[0] % blck != 0) {
        return false;
    }
    uint64_t size = 0;
    if (!mul_ok(ggml_type_size((ggml_type) r.type), (uint64_t) r.ne[0] / blck, &size)) {
        return false;
    }
    for (int j = 1; j < GGML_MAX_DIMS; ++j) {
        if (!mul_ok(size, (uint64_t) r.ne[j], &size)) {
            return false;
        }
    }
    uint64_t n = 1;
    for (int j = 0; j < GGML_MAX_DIMS; ++j) {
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
bool extent_of(const record & r, uint64_t * nbytes, uint64_t * reach) {
    for (int j = 0; j < GGML_MAX_DIMS; ++j) {
        if (r.ne[j] <= 0) {
            *nbytes = 0;
            *reach = 0;
            return true;
        }
    }
    const uint64_t ts = ggml_type_size((ggml_type) r.type);
    const uint64_t blck = (uint64_t) ggml_blck_size((ggml_type) r.type);
    uint64_t tail = 0;  // reach of dimensions 1 to 3
    for (int j = 1; j < GGML_MAX_DIMS; ++j) {
        uint64_t step;
        if (!mul_ok((uint64_t) (r.ne[j] - 1), r.nb[j], &step) || !add_ok(tail, step, &tail)) {
            return false;
        }
    }
    uint64_t row_nb = 0;  // as ggml_nbytes counts dimension 0
    uint64_t last = 0;    // offset of the last block of a row, stepping by nb[0]
    uint64_t row_packed = 0;
    if (blck == 1) {
        if (!mul_ok((uint64_t) (r.ne[0] - 1), r.nb[0], &last) || !add_ok(last, ts, &row_nb)) {
            return false;
        }
    } else {
        uint64_t prod;
        if (!mul_ok((uint64_t) r.ne[0], r.nb[0], &prod)) {
            return false;
        }
        row_nb = prod / blck;
        if (!mul_ok((uint64_t) r.ne[0] / blck - 1, r.nb[0], &last) || !add_ok(last, ts, &last)) {
            return false;
        }
    }
    row_packed = ts * ((uint64_t) r.ne[0] / blck);
    uint64_t row_reach = row_nb;
    if (last > row_reach) row_reach = last;
    if (row_packed > row_reach) row_reach = row_packed;
    return add_ok(tail, row_nb, nbytes) && add_ok(tail, row_reach, reach);
}

// Memory and swap of the machine: the most any allocation could ever get.
uint64_t machine_memory() {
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
uint64_t room_after(const ggml_tensor * t, uint64_t root_bytes) {
    return t->view_offs <= root_bytes ? root_bytes - t->view_offs : 0;
}

}  // namespace

extern "C" {

GGML_API void ggml_graph_export(const struct ggml_cgraph * cgraph, const char * fname) {
    uint64_t size_eval = 0;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        size_eval += ggml_nbytes_pad(cgraph->nodes[i]);
    }

    // listing
    {
        fprintf(stdout, "\n");
        fprintf(stdout, "%-16s %8x\n", "magic", GGML_FILE_MAGIC);
        fprintf(stdout, "%-16s %8d\n", "version", GGML_FILE_VERSION);
        fprintf(stdout, "%-16s %8d\n", "leafs", cgraph->n_leafs);
        fprintf(stdout, "%-16s %8d\n", "nodes", cgraph->n_nodes);
        fprintf(stdout, "%-16s %" PRIu64 "\n", "eval", size_eval);
        fprintf(stdout, "\n");

        fprintf(stdout, "%-6s %-12s %8s %8s %8s %8s %8s %16s %16s %16s %16s %16s %16s\n", "TYPE", "OP", "NDIMS",
                "NE0", "NE1", "NE2", "NE3", "NB0", "NB1", "NB2", "NB3", "DATA", "NAME");
        for (int i = 0; i < cgraph->n_leafs; ++i) {
            const ggml_tensor * t = cgraph->leafs[i];
            fprintf(stdout,
                    "%-6s %-12s %8d %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 " %16zu %16zu %16zu %16zu %16p %32s\n",
                    ggml_type_name(t->type), ggml_op_name(t->op), ggml_n_dims(t), t->ne[0], t->ne[1], t->ne[2],
                    t->ne[3], t->nb[0], t->nb[1], t->nb[2], t->nb[3], t->data, t->name);
            GGML_ASSERT(cgraph->leafs[i]->op == GGML_OP_NONE);
            GGML_ASSERT(cgraph->leafs[i]->src[0] == NULL);
            GGML_ASSERT(cgraph->leafs[i]->src[1] == NULL);
        }

        fprintf(stdout, "\n");
        fprintf(stdout, "%-6s %-6s %-12s %8s %8s %8s %8s %8s %16s %16s %16s %16s %8s %16s %16s\n", "ARG", "TYPE",
                "OP", "NDIMS", "NE0", "NE1", "NE2", "NE3", "NB0", "NB1", "NB2", "NB3", "NTASKS", "DATA", "NAME");
        for (int i = 0; i < cgraph->n_nodes; ++i) {
            const ggml_tensor * t = cgraph->nodes[i];
            print_tensor_line("DST", t);
            for (int j = 0; j < GGML_MAX_SRC; ++j) {
                if (t->src[j]) {
                    print_tensor_line("SRC", t->src[j]);
                }
            }
            fprintf(stdout, "\n");
        }
        fprintf(stdout, "\n");
    }

    // The whole file is laid out first, so a graph that cannot be written leaves nothing behind.
    std::vector<int32_t> refs((size_t) cgraph->n_nodes * GGML_MAX_SRC, -1);
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        const ggml_tensor * t = cgraph->nodes[i];
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            if (t->src[j] == nullptr) {
                continue;
            }
            const int32_t idx = file_index(cgraph, t->src[j]);
            if (idx < 0) {
                fprintf(stderr, "%s: failed to find tensor, arg = %d, node = %d\n", "ggml_graph_export", j, i);
                return;
            }
            refs[(size_t) i * GGML_MAX_SRC + j] = idx;
        }
    }
    for (int i = 0; i < cgraph->n_leafs; ++i) {
        const ggml_tensor * t = cgraph->leafs[i];
        if (t->data == nullptr && ggml_nbytes(t) > 0) {
            fprintf(stderr, "%s: leaf %d ('%s') has no data\n", "ggml_graph_export", i, t->name);
            return;
        }
    }

    std::vector<uint8_t> out;
    put<uint32_t>(out, GGML_FILE_MAGIC);
    put<uint32_t>(out, GGML_FILE_VERSION);
    put<uint32_t>(out, (uint32_t) cgraph->n_leafs);
    put<uint32_t>(out, (uint32_t) cgraph->n_nodes);
    put<uint64_t>(out, size_eval);
    for (int i = 0; i < cgraph->n_leafs; ++i) {
        const ggml_tensor * t = cgraph->leafs[i];
        put_record_head(out, t);
        put_bytes(out, t->data, ggml_nbytes(t));
    }
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        put_record_head(out, cgraph->nodes[i]);
        put_bytes(out, &refs[(size_t) i * GGML_MAX_SRC], GGML_MAX_SRC * sizeof(int32_t));
    }

    lectern::files::replacement file;
    if (!file.open(fname)) {
        fprintf(stderr, "%s: failed to open %s\n", "ggml_graph_export", fname);
        return;
    }
    const bool written = fwrite(out.data(), 1, out.size(), file.stream()) == out.size();
    if (!written || !file.commit()) {
        fprintf(stderr, "%s: failed to write %s\n", "ggml_graph_export", fname);
        return;
    }
}

GGML_API struct ggml_cgraph * ggml_graph_import(const char * fname, struct ggml_context ** ctx_data,
                                                struct ggml_context ** ctx_eval) {
    static const char * fn = "ggml_graph_import";
    *ctx_data = nullptr;
    *ctx_eval = nullptr;

    ggml_tensor * data = nullptr;
    size_t fsize = 0;
    {
        FILE * fin = fopen(fname, "rb");
        if (!fin) {
            fprintf(stderr, "%s: failed to open %s\n", fn, fname);
            return nullptr;
        }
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

        struct ggml_init_params params = {fsize + ggml_tensor_overhead(), nullptr, false};
        *ctx_data = ggml_init(params);
        if (!*ctx_data) {
            fprintf(stderr, "%s: failed to create ggml context\n", fn);
            fclose(fin);
            return nullptr;
        }
        data = ggml_new_tensor_1d(*ctx_data, GGML_TYPE_I8, (int64_t) fsize);
        if (data == nullptr) {
            fprintf(stderr, "%s: failed to create ggml context\n", fn);
            fclose(fin);
            return nullptr;
        }
        const size_t ret = fsize > 0 ? fread(data->data, sizeof(char), fsize, fin) : 0;
        fclose(fin);
        if (ret != fsize) {
            fprintf(stderr, "%s: failed to read %s\n", fn, fname);
            return nullptr;
        }
    }

    const uint8_t * base = static_cast<const uint8_t *>(data->data);
    if (fsize < kHeaderSize) {
        if (fsize >= 4) {
            uint32_t magic;
            memcpy(&magic, base, 4);
            if (magic != GGML_FILE_MAGIC) {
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
    if (magic != GGML_FILE_MAGIC) {
        fprintf(stderr, "%s: invalid magic number, got %08x\n", fn, magic);
        return nullptr;
    }
    if (version != GGML_FILE_VERSION) {
        fprintf(stderr, "%s: invalid version number\n", fn);
        return nullptr;
    }

    // The counts must fit the file before anything is sized by them.
    const uint64_t body = fsize - kHeaderSize;
    if ((uint64_t) n_leafs * kRecordHead + (uint64_t) n_nodes * kNodeRecord > body || n_leafs > INT32_MAX ||
        n_nodes > INT32_MAX) {
        fprintf(stderr, "%s: %u leafs and %u nodes do not fit in %zu bytes\n", fn, n_leafs, n_nodes, fsize);
        return nullptr;
    }

    // First pass: check every record against the file and against the tensors it refers to,
    // and total the memory of the nodes.
    struct node_plan {
        uint64_t alloc;  // bytes of data the node gets in the evaluation context (0 for views)
    };
    std::vector<uint64_t> leaf_offs(n_leafs);
    std::vector<node_plan> plans(n_nodes);
    uint64_t eval_bytes = 0;
    uint64_t sum_pad = 0;
    {
        uint64_t pos = kHeaderSize;
        for (uint32_t i = 0; i < n_leafs; ++i) {
            if (fsize - pos < kRecordHead) {
                fprintf(stderr, "%s: leaf %u runs past the end of the file\n", fn, i);
                return nullptr;
            }
            const record r = read_record(base + pos);
            uint64_t packed, nbytes, reach;
            if (!type_ok(r.type) || r.op >= GGML_OP_COUNT) {
                fprintf(stderr, "%s: leaf %u has an invalid type (%u) or operation (%u)\n", fn, i, r.type, r.op);
                return nullptr;
            }
            if (!shape_ok(r, &packed) || !extent_of(r, &nbytes, &reach)) {
                fprintf(stderr, "%s: leaf %u has an invalid shape\n", fn, i);
                return nullptr;
            }
            const uint64_t left = fsize - pos - kRecordHead;
            if (nbytes > left || reach > left) {
                fprintf(stderr, "%s: the data of leaf %u runs past the end of the file\n", fn, i);
                return nullptr;
            }
            leaf_offs[i] = pos;
            pos += kRecordHead + nbytes;
        }
        if (fsize - pos != (uint64_t) n_nodes * kNodeRecord) {
            fprintf(stderr, "%s: %u node records do not match the %" PRIu64 " bytes after the leafs\n", fn, n_nodes,
                    (uint64_t) (fsize - pos));
            return nullptr;
        }
        for (uint32_t i = 0; i < n_nodes; ++i) {
            const record r = read_record(base + pos + (uint64_t) i * kNodeRecord);
            uint64_t packed, nbytes, reach;
            if (!type_ok(r.type) || r.op >= GGML_OP_COUNT) {
                fprintf(stderr, "%s: node %u has an invalid type (%u) or operation (%u)\n", fn, i, r.type, r.op);
                return nullptr;
            }
            if (!shape_ok(r, &packed) || !extent_of(r, &nbytes, &reach)) {
                fprintf(stderr, "%s: node %u has an invalid shape\n", fn, i);
                return nullptr;
            }
            sum_pad += GGML_PAD(nbytes, GGML_MEM_ALIGN);
            const bool is_view = lectern::ops::op_table[r.op].view;
            uint64_t alloc = 0;
            if (!is_view) {
                alloc = packed > reach ? packed : reach;
                uint64_t a;
                if (!add_ok(alloc, GGML_MEM_ALIGN + GGML_OBJECT_SIZE, &a) || !add_ok(eval_bytes, a, &eval_bytes)) {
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

    const uint32_t graph_size = n_leafs > n_nodes ? n_leafs : n_nodes;
    {
        uint64_t pool = eval_bytes;
        const uint64_t fixed = ggml_graph_overhead_custom(graph_size, false) +
                               ((uint64_t) n_leafs + n_nodes) * ggml_tensor_overhead();
        if (!add_ok(pool, fixed, &pool) || !add_ok(pool, GGML_MEM_ALIGN - 1, &pool) || pool > (uint64_t) SIZE_MAX) {
            fprintf(stderr, "%s: failed to create ggml context\n", fn);
            return nullptr;
        }
        pool &= ~(uint64_t) (GGML_MEM_ALIGN - 1);
        // A few hundred bytes of records can ask for any amount of node memory. More than the
        // machine has can never be used, and an allocation that fails must end in a refusal, not
        // in the context's assertion: the pool is allocated here and handed to the context.
        const uint64_t have = machine_memory();
        if (pool > have) {
            fprintf(stderr, "%s: the nodes need %" PRIu64 " bytes, more than the %" PRIu64 " bytes of this machine\n",
                    fn, pool, have);
            return nullptr;
        }
        void * buf = ggml_aligned_malloc((size_t) pool);
        if (buf == nullptr) {
            fprintf(stderr, "%s: failed to create ggml context\n", fn);
            return nullptr;
        }
        struct ggml_init_params params = {(size_t) pool, buf, true};
        *ctx_eval = ggml_init(params);
        if (!*ctx_eval) {
            ggml_aligned_free(buf, (size_t) pool);
            fprintf(stderr, "%s: failed to create ggml context\n", fn);
            return nullptr;
        }
        (*ctx_eval)->mem_buffer_owned = true;  // released by ggml_free like a pool of its own
    }
    ggml_context * ce = *ctx_eval;

    ggml_cgraph * result = ggml_new_graph_custom(ce, graph_size, false);
    if (result == nullptr) {
        fprintf(stderr, "%s: failed to create ggml context\n", fn);
        return nullptr;
    }
    result->n_leafs = (int) n_leafs;
    result->n_nodes = (int) n_nodes;
    for (uint32_t i = 0; i < graph_size; ++i) {
        result->leafs[i] = nullptr;
        result->nodes[i] = nullptr;
    }

    // leafs: their data stays in the file image
    for (uint32_t i = 0; i < n_leafs; ++i) {
        const record r = read_record(base + leaf_offs[i]);
        ggml_tensor * t = ggml_new_tensor(ce, (ggml_type) r.type, GGML_MAX_DIMS, r.ne);
        if (t == nullptr) {
            fprintf(stderr, "%s: failed to create ggml context\n", fn);
            return nullptr;
        }
        t->op = (ggml_op) r.op;
        memcpy(t->name, r.name, GGML_MAX_NAME);
        t->name[GGML_MAX_NAME - 1] = '\0';
        memcpy(t->op_params, r.op_params, GGML_MAX_OP_PARAMS);
        t->data = const_cast<uint8_t *>(base + leaf_offs[i] + kRecordHead);
        for (int j = 0; j < GGML_MAX_DIMS; ++j) {
            t->nb[j] = (size_t) r.nb[j];
        }
        result->leafs[i] = t;
        fprintf(stderr, "%s: loaded leaf %u: '%16s', %9zu bytes\n", fn, i, t->name, ggml_nbytes(t));
    }

    ggml_set_no_alloc(ce, false);

    const uint64_t nodes_at = fsize - (uint64_t) n_nodes * kNodeRecord;
    for (uint32_t i = 0; i < n_nodes; ++i) {
        const uint8_t * p = base + nodes_at + (uint64_t) i * kNodeRecord;
        const record r = read_record(p);

        int32_t refs[GGML_MAX_SRC];
        memcpy(refs, p + kRecordHead, sizeof refs);
        ggml_tensor * args[GGML_MAX_SRC] = {nullptr};
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            const int32_t ref = refs[j];
            if (ref == -1) {
                continue;
            }
            // only tensors rebuilt before this one
            if (ref < 0 || (uint32_t) ref >= n_leafs + i) {
                fprintf(stderr, "%s: node %u refers to tensor %d, which is not before it\n", fn, i, ref);
                return nullptr;
            }
            args[j] = (uint32_t) ref < n_leafs ? result->leafs[ref] : result->nodes[ref - n_leafs];
        }
        if (r.op != GGML_OP_NONE && args[0] == nullptr) {
            fprintf(stderr, "%s: node %u (%s) has no first operand\n", fn, i, ggml_op_name((ggml_op) r.op));
            return nullptr;
        }

        uint64_t packed = 0, nbytes = 0, reach = 0;
        shape_ok(r, &packed);
        extent_of(r, &nbytes, &reach);

        ggml_tensor * t = nullptr;
        const bool is_view = lectern::ops::op_table[r.op].view;
        if (is_view) {
            ggml_tensor * a = args[0];
            if ((uint32_t) a->type != r.type) {
                fprintf(stderr, "%s: node %u (%s) changes the type of its operand\n", fn, i,
                        ggml_op_name((ggml_op) r.op));
                return nullptr;
            }
            // the memory the view looks at: its root's, from the operand's own offset on
            const ggml_tensor * root = a->view_src ? a->view_src : a;
            const uint64_t room = room_after(a, ggml_nbytes(root));
            uint64_t offset = 0;
            if (r.op == GGML_OP_VIEW) {
                memcpy(&offset, r.op_params, sizeof offset);
            }
            uint64_t need_packed, need_reach;
            if (offset > room || !add_ok(offset, reach, &need_reach) || need_reach > room ||
                !add_ok(0, packed, &need_packed) || need_packed > room) {
                fprintf(stderr, "%s: node %u (%s) reaches past the memory of its operand\n", fn, i,
                        ggml_op_name((ggml_op) r.op));
                return nullptr;
            }
            switch (r.op) {
                case GGML_OP_RESHAPE:
                    if (!ggml_is_contiguous(a) || ggml_nelements(a) != r.ne[0] * r.ne[1] * r.ne[2] * r.ne[3]) {
                        fprintf(stderr, "%s: node %u reshapes a tensor it cannot\n", fn, i);
                        return nullptr;
                    }
                    t = ggml_reshape_4d(ce, a, r.ne[0], r.ne[1], r.ne[2], r.ne[3]);
                    break;
                case GGML_OP_VIEW:
                    t = ggml_view_4d(ce, a, r.ne[0], r.ne[1], r.ne[2], r.ne[3], 0, 0, 0, 0);
                    if (t) {
                        t->data = t->data ? static_cast<char *>(t->data) + offset : nullptr;
                        t->view_offs += (size_t) offset;
                    }
                    break;
                case GGML_OP_PERMUTE:
                    t = ggml_view_4d(ce, a, r.ne[0], r.ne[1], r.ne[2], r.ne[3], 0, 0, 0, 0);
                    if (t) {
                        t->op = GGML_OP_PERMUTE;  // a permuted view, as it was exported
                    }
                    break;
                default:
                    if (ggml_blck_size(a->type) != 1 || a->ne[0] != r.ne[1] || a->ne[1] != r.ne[0] || a->ne[2] != r.ne[2] || a->ne[3] != r.ne[3]) {
                        fprintf(stderr, "%s: node %u does not transpose its operand\n", fn, i);
                        return nullptr;
                    }
                    t = ggml_transpose(ce, a);
                    break;
            }
        } else {
            // room for every element the strides reach, even when they are not packed
            ggml_set_no_alloc(ce, true);
            t = ggml_new_tensor(ce, (ggml_type) r.type, GGML_MAX_DIMS, r.ne);
            ggml_set_no_alloc(ce, false);
            if (t && plans[i].alloc > 0) {
                ggml_object * obj = ggml_new_object(ce, GGML_OBJECT_WORK_BUFFER, (size_t) plans[i].alloc);
                t->data = obj ? static_cast<char *>(ggml_get_mem_buffer(ce)) + obj->offs : nullptr;
                if (!obj) {
                    t = nullptr;
                }
            }
            if (t) {
                t->op = (ggml_op) r.op;
            }
        }
        if (t == nullptr) {
            fprintf(stderr, "%s: failed to create node %u\n", fn, i);
            return nullptr;
        }

        memcpy(t->name, r.name, GGML_MAX_NAME);
        t->name[GGML_MAX_NAME - 1] = '\0';
        memcpy(t->op_params, r.op_params, GGML_MAX_OP_PARAMS);
        for (int j = 0; j < GGML_MAX_DIMS; ++j) {
            t->nb[j] = (size_t) r.nb[j];
        }
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            t->src[j] = args[j];
        }
        result->nodes[i] = t;
        fprintf(stderr, "%s: loaded node %u: '%16s', %9zu bytes\n", fn, i, t->name, ggml_nbytes(t));
    }

    return result;
}

GGML_API void ggml_graph_print(const struct ggml_cgraph * cgraph) {
    int64_t perf_total_per_op_us[GGML_OP_COUNT] = {0};

    printf("=== GRAPH ===\n");
    printf("n_nodes = %d\n", cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const ggml_tensor * node = cgraph->nodes[i];
        perf_total_per_op_us[node->op] += node->perf_time_us > 1 ? node->perf_time_us : 1;
        printf(" - %3d: [ %5" PRId64 ", %5" PRId64 ", %5" PRId64 "] %16s %s (%3d) cpu = %7.3f / %7.3f ms, wall = %7.3f / %7.3f ms\n",
               i, node->ne[0], node->ne[1], node->ne[2], ggml_op_name(node->op),
               node->is_param ? "x" : node->grad ? "g" : " ", node->perf_runs,
               (double) node->perf_cycles / (double) ggml_cycles_per_ms(),
               (double) node->perf_cycles / (double) ggml_cycles_per_ms() / (double) node->perf_runs,
               (double) node->perf_time_us / 1000.0, (double) node->perf_time_us / 1000.0 / (double) node->perf_runs);
    }

    printf("n_leafs = %d\n", cgraph->n_leafs);
    for (int i = 0; i < cgraph->n_leafs; i++) {
        const ggml_tensor * node = cgraph->leafs[i];
        printf(" - %3d: [ %5" PRId64 ", %5" PRId64 "] %8s %16s\n", i, node->ne[0], node->ne[1],
               ggml_op_name(node->op), ggml_get_name(node));
    }

    for (int i = 0; i < GGML_OP_COUNT; i++) {
        if (perf_total_per_op_us[i] == 0) {
            continue;
        }
        printf("perf_total_per_op_us[%16s] = %7.3f ms\n", ggml_op_name((ggml_op) i),
               (double) perf_total_per_op_us[i] / 1000.0);
    }
    printf("========================================\n");
}

}  // extern "C"

// ---- Graphviz drawing ----

namespace {

// The node of gb whose gradient is `node`, if any.
ggml_tensor * graph_get_parent(const ggml_cgraph * cgraph, const ggml_tensor * node) {
    for (int i = 0; i < cgraph->n_nodes; i++) {
        ggml_tensor * parent = cgraph->nodes[i];
        if (parent->grad == node) {
            return parent;
        }
    }
    return nullptr;
}

bool graph_has_node(const ggml_cgraph * cgraph, const ggml_tensor * node) {
    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (cgraph->nodes[i] == node) {
            return true;
        }
    }
    return false;
}

void dump_dot_node_edge(FILE * fp, const ggml_cgraph * gb, ggml_tensor * node, ggml_tensor * parent,
                        const char * label) {
    ggml_tensor * gparent = graph_get_parent(gb, node);
    ggml_tensor * gparent0 = graph_get_parent(gb, parent);
    fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ arrowhead = %s; style = %s; label = \"%s\"; ]\n",
            gparent0 ? (void *) gparent0 : (void *) parent, gparent0 ? "g" : "x",
            gparent ? (void *) gparent : (void *) node, gparent ? "g" : "x", gparent ? "empty" : "vee",
            gparent ? "dashed" : "solid", label);
}

void dump_dot_leaf_edge(FILE * fp, ggml_tensor * node, ggml_tensor * parent, const char * label) {
    fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"%s\"; ]\n", (void *) parent, "x", (void *) node, "x", label);
}

}  // namespace

extern "C" {

GGML_API void ggml_graph_dump_dot(const struct ggml_cgraph * gb, const struct ggml_cgraph * gf,
                                  const char * filename) {
    char color[16];

    lectern::files::replacement file;
    if (!file.open(filename)) {
        fprintf(stderr, "%s: failed to open %s\n", "ggml_graph_dump_dot", filename);
        return;
    }
    FILE * fp = file.stream();

    fprintf(fp, "digraph G {\n");
    fprintf(fp, "  newrank = true;\n");
    fprintf(fp, "  rankdir = LR;\n");

    for (int i = 0; i < gb->n_nodes; i++) {
        ggml_tensor * node = gb->nodes[i];
        if (graph_get_parent(gb, node) != nullptr) {
            continue;  // drawn inside the box of the node it is the gradient of
        }
        if (node->is_param) {
            snprintf(color, sizeof(color), "yellow");
        } else if (node->grad) {
            if (gf == nullptr || graph_has_node(gf, node)) {
                snprintf(color, sizeof(color), "green");
            } else {
                snprintf(color, sizeof(color), "lightblue");
            }
        } else {
            snprintf(color, sizeof(color), "white");
        }

        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"", (void *) node, color);
        if (strlen(node->name) > 0) {
            fprintf(fp, "%s (%s)|", node->name, ggml_type_name(node->type));
        } else {
            fprintf(fp, "(%s)|", ggml_type_name(node->type));
        }
        if (ggml_is_matrix(node)) {
            fprintf(fp, "%d [%" PRId64 ", %" PRId64 "] | <x>%s", i, node->ne[0], node->ne[1],
                    ggml_op_symbol(node->op));
        } else {
            fprintf(fp, "%d [%" PRId64 ", %" PRId64 ", %" PRId64 "] | <x>%s", i, node->ne[0], node->ne[1],
                    node->ne[2], ggml_op_symbol(node->op));
        }
        if (node->grad) {
            fprintf(fp, " | <g>%s\"; ]\n", ggml_op_symbol(node->grad->op));
        } else {
            fprintf(fp, "\"; ]\n");
        }
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        ggml_tensor * node = gb->leafs[i];
        snprintf(color, sizeof(color), "pink");
        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>", (void *) node, color);
        if (strlen(node->name) > 0) {
            fprintf(fp, "%s (%s)|", node->name, ggml_type_name(node->type));
        } else {
            fprintf(fp, "(%s)|", ggml_type_name(node->type));
        }
        fprintf(fp, "CONST %d [%" PRId64 ", %" PRId64 "]", i, node->ne[0], node->ne[1]);
        if (ggml_nelements(node) < 5) {
            fprintf(fp, " | (");
            for (int j = 0; j < ggml_nelements(node); j++) {
                if (node->type == GGML_TYPE_I8 || node->type == GGML_TYPE_I16 || node->type == GGML_TYPE_I32) {
                    fprintf(fp, "%d", ggml_get_i32_1d(node, j));
                } else if (node->type == GGML_TYPE_F32 || node->type == GGML_TYPE_F16) {
                    fprintf(fp, "%.1e", (double) ggml_get_f32_1d(node, j));
                } else {
                    fprintf(fp, "#");
                }
                if (j < ggml_nelements(node) - 1) {
                    fprintf(fp, ", ");
                }
            }
            fprintf(fp, ")");
        }
        fprintf(fp, "\"; ]\n");
    }

    for (int i = 0; i < gb->n_nodes; i++) {
        ggml_tensor * node = gb->nodes[i];
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            if (node->src[j]) {
                char label[16];
                snprintf(label, sizeof(label), "src %d", j);
                dump_dot_node_edge(fp, gb, node, node->src[j], label);
            }
        }
    }

    for (int i = 0; i < gb->n_leafs; i++) {
        ggml_tensor * node = gb->leafs[i];
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            if (node->src[j]) {
                char label[16];
                snprintf(label, sizeof(label), "src %d", j);
                dump_dot_leaf_edge(fp, node, node->src[j], label);
            }
        }
    }

    fprintf(fp, "}\n");
    if (ferror(fp) || !file.commit()) {
        fprintf(stderr, "%s: failed to write %s\n", "ggml_graph_dump_dot", filename);
        return;
    }

    printf("%s: dot -Tpng %s -o %s.png && open %s.png\n", "ggml_graph_dump_dot", filename, filename, filename);
}

}  // extern "C"
