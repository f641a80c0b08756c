// Graphs of the legacy record family: the by-value graph record (nodes, their gradients and the
// leaves, 4,096 of each), the post-order visit that fills it, the text listing, the Graphviz dump
// and the threaded executor with its three phases and spin protocol. Written once as templates
// over the generation's policy P and its graph face F; what differs between the generations (the
// planner, the kernels, the operation names) is the face's.
//
// A graph face F holds:
//   graph, params           the generation's graph record and kernel-argument record
//   max_nodes               capacity of nodes[], grads[] and leafs[]
//   op_count                the number of operations (labels and symbols below it)
//   op_label(op), op_symbol(op)
//   plan(node, n_threads)   the node's task count (the face stores it in node->n_tasks) and the
//                           bytes of work buffer it needs, as {n_tasks, work}
//   new_work(ctx, bytes)    the work tensor, from the context's pool
//   compute_forward(params *, node)   one phase of one node for one task
//   task_init, task_compute, task_finalize   the phase numbers of params::type
// and may hold
//   first_listing = true    the first generation's listing and drawing: extents as 32-bit
//                           "%6d", every operation's total listed as measured (no 1 us floor),
//                           and a one-element leaf drawn by its float value whatever its type
#pragma once

#include <immintrin.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>

#include "core/legacy/access.h"
#include "core/legacy/pool.h"

namespace lectern::core::legacy {

// What the templates read of a graph record.
template <typename Graph, typename Tensor, int MaxNodes>
struct graph_checklist {
    static_assert(std::is_same_v<decltype(Graph::n_nodes), int> && std::is_same_v<decltype(Graph::n_leafs), int> &&
                      std::is_same_v<decltype(Graph::n_threads), int>,
                  "graph: n_nodes, n_leafs, n_threads");
    static_assert(std::is_same_v<decltype(Graph::work_size), size_t> && std::is_same_v<decltype(Graph::work), Tensor *>,
                  "graph: work_size, work");
    // Dividing the array's size by the pointer size ties the declared capacity to the face's
    // max_nodes, the limit visit tests before it appends. If the two differed, that test could
    // pass on an index outside the array.
    static_assert(sizeof(Graph::nodes) / sizeof(Tensor *) == MaxNodes &&
                      sizeof(Graph::grads) / sizeof(Tensor *) == MaxNodes &&
                      sizeof(Graph::leafs) / sizeof(Tensor *) == MaxNodes,
                  "graph: nodes, grads, leafs of max_nodes each");
    static_assert(std::is_same_v<decltype(Graph::perf_runs), int> &&
                      std::is_same_v<decltype(Graph::perf_cycles), int64_t> &&
                      std::is_same_v<decltype(Graph::perf_time_us), int64_t>,
                  "graph: perf_runs, perf_cycles, perf_time_us");
    // Reading this constant in graph_ops forces the template to be instantiated, and that is what
    // makes the assertions above run. Merely naming the type would not check them.
    static constexpr bool ok = true;
};

// What the executor's plan reads back from the face for one node. A work of 0 means the node needs
// no shared buffer. The executor takes its task count from node->n_tasks rather than from this
// record.
struct node_plan {
    int n_tasks;
    size_t work;
};

// The fallback for a face that has no first_listing member, so such a face gets the later listing
// without declaring anything.
template <typename F, typename = void>
struct first_listing : std::false_type {};
// Chosen when F::first_listing exists, through void_t. The member's value still decides, so a face
// declaring it false behaves like one that omits it.
template <typename F>
struct first_listing<F, std::void_t<decltype(F::first_listing)>> : std::bool_constant<F::first_listing> {};

// Static functions with no state of their own: what lasts between calls lives in the graph record
// and its tensors, and the executor's threads live only within one compute call. A graph is filled
// by build_forward_expand, possibly for several results in turn, and n_threads must be set before
// compute. The listing and the dot dump only read the graph.
template <typename P, typename F>
struct graph_ops {
    using tensor = typename P::tensor;
    using context = typename P::context;
    using graph = typename F::graph;
    using params = typename F::params;
    static_assert(graph_checklist<graph, tensor, F::max_nodes>::ok);

    // ---- building ----

    static void visit(graph * g, tensor * t) {
        // A tensor reached by several paths is recorded once, at its first visit. The search is by
        // address and linear, so building costs roughly the square of the graph's size.
        for (int i = 0; i < g->n_nodes; ++i) {
            if (g->nodes[i] == t) return;
        }
        for (int i = 0; i < g->n_leafs; ++i) {
            if (g->leafs[i] == t) return;
        }
        // Operands go in before t itself, so running nodes[] from the front finds each operand
        // already computed. For c = a * b with a parameter a and a constant b, a becomes nodes[0],
        // b leafs[0] and c nodes[1]. The links must form no cycle, because t is recorded only
        // after this recursion returns.
        if (t->src0) visit(g, t->src0);
        if (t->src1) visit(g, t->src1);
        for (int i = 0; i < P::max_opt; ++i) {
            if (t->opt[i]) visit(g, t->opt[i]);
        }
        // A parameter has no operation but does have a gradient, so it goes among the nodes, where
        // grads[] has a slot for it. Only a tensor with neither is a leaf.
        if (t->op == P::op_none && t->grad == nullptr) {
            if (!(g->n_leafs < F::max_nodes)) P::fail(__LINE__, "cgraph->n_leafs < GGML_MAX_NODES");
            g->leafs[g->n_leafs++] = t;
        } else {
            if (!(g->n_nodes < F::max_nodes)) P::fail(__LINE__, "cgraph->n_nodes < GGML_MAX_NODES");
            g->nodes[g->n_nodes] = t;
            // grads[i] belongs to nodes[i] and may be null. Both slots are written before the
            // count grows, which keeps the two arrays in step.
            g->grads[g->n_nodes] = t->grad;
            g->n_nodes++;
        }
    }

    // Appends what t needs and the graph does not yet hold, so calls for several results share
    // their common part. When nodes were added, the last must be t, because visit records it after
    // its operands. When t was already present or is a leaf, no node is added and the check is
    // skipped.
    static void build_forward_expand(graph * g, tensor * t) {
        const int n0 = g->n_nodes;
        visit(g, t);
        if (g->n_nodes - n0 > 0) {
            if (!(g->nodes[g->n_nodes - 1] == t)) P::fail(__LINE__, "cgraph->nodes[cgraph->n_nodes - 1] == tensor");
        }
    }

    // Clears the gradient values and leaves the nodes' own data alone. Nodes without a gradient
    // are passed over.
    static void reset(graph * g) {
        for (int i = 0; i < g->n_nodes; ++i) {
            if (g->grads[i]) set_zero<P>(g->grads[i]);
        }
    }

    // ---- listing ----

    static void print(const graph * g, int64_t cycles_per_ms) {
        constexpr bool first = first_listing<F>::value;
        int64_t perf_total_per_op_us[F::op_count] = {0};
        printf("=== GRAPH ===\n");
        printf("n_nodes = %d\n", g->n_nodes);
        for (int i = 0; i < g->n_nodes; ++i) {
            const tensor * node = g->nodes[i];
            const int op = static_cast<int>(node->op);
            if (op >= 0 && op < F::op_count) {
                // The 1 us floor keeps an operation that is present but measured as 0 apart from
                // one that is absent. Three such nodes give a total of 3 us, listed as 0.003 ms,
                // while a total of 0 is skipped below.
                perf_total_per_op_us[op] += first ? node->perf_time_us
                                                  : node->perf_time_us > 0 ? node->perf_time_us : 1;
            }
            const char * grad_mark = node->is_param ? "x" : node->grad ? "g" : " ";
            const double cpu_ms = (double)node->perf_cycles / (double)cycles_per_ms;
            const double wall_ms = (double)node->perf_time_us / 1000.0;
            if constexpr (first) {
                printf(" - %3d: [ %6d, %6d, %6d] %16s %s (%3d) cpu = %7.3f / %7.3f ms, wall = %7.3f / %7.3f ms\n",
                       i, (int)node->ne[0], (int)node->ne[1], (int)node->ne[2], F::op_label(op), grad_mark,
                       node->perf_runs, cpu_ms, cpu_ms / (double)node->perf_runs, wall_ms,
                       wall_ms / node->perf_runs);
            } else {
                printf(" - %3d: [ %5ld, %5ld, %5ld] %16s %s (%3d) cpu = %7.3f / %7.3f ms, wall = %7.3f / %7.3f ms\n",
                       i, (long)node->ne[0], (long)node->ne[1], (long)node->ne[2], F::op_label(op), grad_mark,
                       node->perf_runs, cpu_ms, cpu_ms / (double)node->perf_runs, wall_ms,
                       wall_ms / node->perf_runs);
            }
        }
        printf("n_leafs = %d\n", g->n_leafs);
        for (int i = 0; i < g->n_leafs; ++i) {
            const tensor * node = g->leafs[i];
            if constexpr (first) {
                printf(" - %3d: [ %6d, %6d] %8s\n", i, (int)node->ne[0], (int)node->ne[1],
                       F::op_label(static_cast<int>(node->op)));
            } else {
                printf(" - %3d: [ %5ld, %5ld] %8s\n", i, (long)node->ne[0], (long)node->ne[1],
                       F::op_label(static_cast<int>(node->op)));
            }
        }
        for (int i = 0; i < F::op_count; ++i) {
            if (!first && perf_total_per_op_us[i] == 0) continue;
            printf("perf_total_per_op_us[%16s] = %7.3f ms\n", F::op_label(i), (double)perf_total_per_op_us[i] / 1000.0);
        }
        printf("========================================\n");
    }

    // The first node of g whose gradient is t, or none.
    static const tensor * parent_of(const graph * g, const tensor * t) {
        for (int i = 0; i < g->n_nodes; ++i) {
            if (g->nodes[i]->grad == t) return g->nodes[i];
        }
        return nullptr;
    }

    // Compares addresses, so a tensor over the same data but with its own record does not count as
    // held.
    static bool holds_node(const graph * g, const tensor * t) {
        for (int i = 0; i < g->n_nodes; ++i) {
            if (g->nodes[i] == t) return true;
        }
        return false;
    }

    // Returns an empty string, not null, for generations without names, so callers can test the
    // first character directly.
    static const char * name_of(const tensor * t) {
        if constexpr (P::has_names) {
            return t->name;
        } else {
            return "";
        }
    }

    // An end that is some node's gradient is attached to that node's g field, any other end to the
    // tensor's own x field. The arrow's style depends on the destination alone: dashed with an
    // empty head when it is a gradient, solid otherwise.
    static void dot_edge(FILE * fp, const graph * gb, const tensor * node, const tensor * src, const char * label) {
        const tensor * sp = parent_of(gb, src);
        const tensor * np = parent_of(gb, node);
        fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ arrowhead = %s; style = %s; label = \"%s\"; ]\n",
                sp ? (const void *)sp : (const void *)src, sp ? "g" : "x", np ? (const void *)np : (const void *)node,
                np ? "g" : "x", np ? "empty" : "vee", np ? "dashed" : "solid", label);
    }

    // Graphviz text of gb; gf (a forward graph or none) only colours the nodes. A file that cannot
    // be opened is reported and nothing is written: an optimiser run must not end over a dump.
    static void dump_dot(const graph * gb, const graph * gf, const char * filename, const char * fn_name) {
        FILE * fp = fopen(filename, "w");
        if (fp == nullptr) {
            printf("%s: failed to open %s\n", fn_name, filename);
            return;
        }
        fprintf(fp, "digraph G {\n");
        fprintf(fp, "  newrank = true;\n");
        fprintf(fp, "  rankdir = LR;\n");
        for (int i = 0; i < gb->n_nodes; ++i) {
            const tensor * node = gb->nodes[i];
            // A gradient that is itself a node gets no box of its own. It appears as the g field
            // of the node it belongs to, which is where dot_edge sends its edges.
            if (parent_of(gb, node) != nullptr) continue;
            const char * color;
            if (node->is_param) {
                color = "yellow";
            } else if (node->grad) {
                // With a forward graph given, green marks the nodes with a gradient that it holds
                // and light blue those found only in gb. Without one, all of them are green.
                color = (gf == nullptr || holds_node(gf, node)) ? "green" : "lightblue";
            } else {
                color = "white";
            }
            fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"", (const void *)node, color);
            if (name_of(node)[0] != '\0') fprintf(fp, "%s |", name_of(node));
            fprintf(fp, "%d [%ld, %ld] | <x>%s", i, (long)node->ne[0], (long)node->ne[1],
                    F::op_symbol(static_cast<int>(node->op)));
            if (node->grad) {
                fprintf(fp, " | <g>%s\"; ]\n", F::op_symbol(static_cast<int>(node->grad->op)));
            } else {
                fprintf(fp, "\"; ]\n");
            }
        }
        for (int i = 0; i < gb->n_leafs; ++i) {
            const tensor * node = gb->leafs[i];
            fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>", (const void *)node,
                    "pink");
            if (name_of(node)[0] != '\0') fprintf(fp, "%s | ", name_of(node));
            // A one-element leaf is drawn by its value, so its data must be readable when the dump
            // is made. Larger leaves show only their index and first two extents.
            if (nelements(node) == 1) {
                const int type = static_cast<int>(node->type);
                if (!first_listing<F>::value && (type == P::I8 || type == P::I16 || type == P::I32)) {
                    fprintf(fp, "%d", get_i32_1d<P>(node, 0));
                } else {
                    fprintf(fp, "%.1e", (double)get_f32_1d<P>(node, 0));
                }
            } else {
                fprintf(fp, "CONST %d [%ld, %ld]", i, (long)node->ne[0], (long)node->ne[1]);
            }
            fprintf(fp, "\"; ]\n");
        }
        // Edges are drawn for src0 and src1 only. Operands in opt are visited when the graph is
        // built but get no edge here.
        for (int i = 0; i < gb->n_nodes; ++i) {
            const tensor * node = gb->nodes[i];
            if (node->src0) dot_edge(fp, gb, node, node->src0, "x");
            if (node->src1) dot_edge(fp, gb, node, node->src1, "y");
        }
        for (int i = 0; i < gb->n_leafs; ++i) {
            const tensor * node = gb->leafs[i];
            if (node->src0) {
                fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"x\"; ]\n", (const void *)node->src0, "x",
                        (const void *)node, "x");
            }
            if (node->src1) {
                fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"y\"; ]\n", (const void *)node->src1, "x",
                        (const void *)node, "x");
            }
        }
        fprintf(fp, "}\n");
        fclose(fp);
        // The image name is the whole file name with .png added, so graph.dot gives graph.dot.png.
        printf("%s: dot -Tpng %s -o %s.png && open %s.png\n", fn_name, filename, filename, filename);
    }

    // ---- the executor ----

    struct shared_state {
        int n_threads;
        std::atomic<int> n_ready;
        std::atomic<bool> has_work;
        std::atomic<bool> stop;
    };

    // One worker's record. The calling thread writes p and node while the workers are held between
    // phases, and the worker clears node before it arrives at the barrier again, so the two do not
    // touch these fields at the same time.
    struct worker_state {
        pthread_t thrd;
        params p;
        tensor * node;
        shared_state * shared;
    };

    // Arrival at the barrier: the last of the n threads to arrive clears has_work.
    static bool arrive(shared_state * s) {
        // fetch_add returns the count before the addition: with 4 threads the last arrival sees 3.
        // The calling thread counts as one of the n, so the workers alone cannot clear has_work.
        if (s->n_ready.fetch_add(1) == s->n_threads - 1) {
            s->has_work.store(false);
            return true;
        }
        return false;
    }

    static void * worker_main(void * arg) {
        worker_state * st = static_cast<worker_state *>(arg);
        shared_state * s = st->shared;
        for (;;) {
            // First wait: work is finished, and the worker stays until all threads have arrived
            // and has_work drops. Stop is tested here too, because a graph that launched no phase
            // leaves the workers in this loop.
            if (!arrive(s)) {
                while (s->has_work.load()) {
                    if (s->stop.load()) return nullptr;
                    _mm_pause();
                }
            }
            // Leaving the barrier is counted, and the caller waits for the count to reach 0 before
            // raising has_work again. Otherwise a slow worker could still be in the first loop,
            // take the new signal for the old one and miss the phase.
            s->n_ready.fetch_sub(1);
            while (!s->has_work.load()) {
                if (s->stop.load()) return nullptr;
                _mm_pause();
            }
            // Shutdown raises has_work as well, so a worker can leave the loop above without
            // having seen stop. This second test catches that.
            if (s->stop.load()) return nullptr;
            if (st->node == nullptr) return nullptr;
            // A node may use fewer tasks than there are threads. With 8 threads and nth = 4,
            // workers 1 to 3 compute and 4 to 7 skip, yet all of them still go through the
            // barrier.
            if (st->p.ith < st->p.nth) F::compute_forward(&st->p, st->node);
            st->node = nullptr;
        }
    }

    // Starts one phase on the workers and returns while they run; the caller then does task 0
    // itself. It works both when the workers are still finishing their arrival, as at the first
    // launch, and when wait_workers has already parked them in their second loop.
    static void launch(shared_state * s, worker_state * w, int n_workers, int phase, const params & p0,
                       tensor * node) {
        arrive(s);
        while (s->has_work.load()) _mm_pause();
        // has_work is down here, so no worker is reading its record. The whole of p0 is copied,
        // then the phase and task number are set; numbers start at 1 because 0 is the caller's.
        for (int j = 0; j < n_workers; ++j) {
            w[j].p = p0;
            w[j].p.type = static_cast<decltype(p0.type)>(phase);
            w[j].p.ith = j + 1;
            w[j].node = node;
        }
        s->n_ready.fetch_sub(1);
        while (s->n_ready.load() > 0) _mm_pause();
        s->has_work.store(true);
    }

    // Returns once all workers have finished the phase and left the barrier, which leaves n_ready
    // at 0 and has_work false, the state the next launch expects.
    static void wait_workers(shared_state * s) {
        arrive(s);
        while (s->has_work.load()) _mm_pause();
        s->n_ready.fetch_sub(1);
        while (s->n_ready.load() != 0) _mm_pause();
    }

    // Task counts of every node and the work buffer: the largest need of any node, plus a cache
    // line per extra thread, made in ctx when the graph has none yet. A graph whose buffer is
    // smaller than the plan asks stops.
    static void plan(context * ctx, graph * g, int n_threads) {
        size_t work_size = 0;
        for (int i = 0; i < g->n_nodes; ++i) {
            const node_plan np = F::plan(g->nodes[i], n_threads);
            if (np.work > work_size) work_size = np.work;
        }
        if (g->work != nullptr && work_size > g->work_size) {
            P::fail(__LINE__, "false");
        }
        if (work_size > 0 && g->work == nullptr) {
            // For example, a largest need of 4096 bytes with 4 threads gives 4096 + 64 * 3 = 4288.
            // The buffer stays in the graph, so later runs reuse it as long as their need fits.
            g->work_size = work_size + 64 * static_cast<size_t>(n_threads - 1);
            g->work = F::new_work(ctx, g->work_size);
        }
    }

    static void compute(context * ctx, graph * g) {
        const int n_threads = g->n_threads;
        shared_state s;
        s.n_threads = n_threads;
        s.n_ready.store(0);
        s.has_work.store(false);
        s.stop.store(false);

        const int n_workers = n_threads > 1 ? n_threads - 1 : 0;
        // The workers hold pointers into this array and to s, both owned by this call, so they
        // must be joined before it returns. The array must not move once the first thread has
        // started.
        std::unique_ptr<worker_state[]> worker_records(new worker_state[n_workers > 0 ? n_workers : 1]);
        worker_state * workers = worker_records.get();

        if (n_threads > 1) {
            // Raised before any thread exists, so that early workers wait at the barrier rather
            // than running through it before the first launch.
            s.has_work.store(true);
            for (int j = 0; j < n_workers; ++j) {
                workers[j].p = params{};
                workers[j].p.type = static_cast<decltype(workers[j].p.type)>(F::task_compute);
                workers[j].p.ith = j + 1;
                workers[j].p.nth = n_threads;
                workers[j].p.wsize = g->work ? nbytes<P>(g->work) : 0;
                workers[j].p.wdata = g->work ? g->work->data : nullptr;
                workers[j].node = nullptr;
                workers[j].shared = &s;
                const int rc = pthread_create(&workers[j].thrd, nullptr, worker_main, &workers[j]);
                if (!(rc == 0)) P::fail(__LINE__, "rc == 0");
            }
        }

        // Must come before the loop, which reads each node's n_tasks and the work buffer. The
        // workers started above hold older buffer values, but launch replaces their whole
        // parameter record before they use it.
        plan(ctx, g, n_threads);

        for (int i = 0; i < g->n_nodes; ++i) {
            tensor * node = g->nodes[i];
            params p{};
            p.type = static_cast<decltype(p.type)>(F::task_init);
            p.ith = 0;
            p.nth = node->n_tasks;
            p.wsize = g->work ? nbytes<P>(g->work) : 0;
            p.wdata = g->work ? g->work->data : nullptr;

            // The init phase runs on the calling thread alone and is complete before any worker
            // starts on the node.
            F::compute_forward(&p, node);
            if (node->n_tasks > 1) launch(&s, workers, n_workers, F::task_compute, p, node);
            p.type = static_cast<decltype(p.type)>(F::task_compute);
            F::compute_forward(&p, node);
            if (node->n_tasks > 1) {
                // All compute tasks must end before any finalize task begins, and finalize must
                // end before the next node, which may read this one's result. A node with one task
                // skips both barriers and runs its three phases here.
                wait_workers(&s);
                launch(&s, workers, n_workers, F::task_finalize, p, node);
            }
            p.type = static_cast<decltype(p.type)>(F::task_finalize);
            F::compute_forward(&p, node);
            if (node->n_tasks > 1) wait_workers(&s);
            node->perf_runs++;
        }

        if (n_threads > 1) {
            // stop is set before has_work, so a worker released by has_work is certain to find
            // stop set and leaves without looking for a node.
            s.stop.store(true);
            s.has_work.store(true);
            for (int j = 0; j < n_workers; ++j) {
                const int rc = pthread_join(workers[j].thrd, nullptr);
                if (!(rc == 0)) P::fail(__LINE__, "rc == 0");
            }
        }
        g->perf_runs++;
    }
};

}  // namespace lectern::core::legacy
