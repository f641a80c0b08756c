// The free list of a single-buffer allocator: a short array of free ranges kept in address order,
// neighbours never touching. A request takes the best fitting range, a released range merges with
// the free ranges it touches. Every generation's tensor allocator keeps its free ranges this way.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lectern::core::alloc {

struct free_block {
    void * addr;
    size_t size;
};

template <int N>
struct free_list {
    int n;  // ranges in use
    free_block blocks[N];

    static constexpr int capacity = N;

    void reset(void * addr, size_t size) {
        n = 1;
        blocks[0] = {addr, size};
    }

    // The range a request of size bytes takes: the smallest of all ranges but the last that holds
    // it (of equal sizes the later one), else the last range, which is the open end of the buffer;
    // -1 when none holds it. *largest receives the largest range looked at.
    int best_fit(size_t size, size_t * largest) const {
        size_t max_avail = 0;
        int best = -1;
        size_t best_size = SIZE_MAX;
        for (int i = 0; i < n - 1; i++) {
            const free_block & b = blocks[i];
            if (b.size > max_avail) max_avail = b.size;
            if (b.size >= size && b.size <= best_size) {
                best = i;
                best_size = b.size;
            }
        }
        if (best == -1 && n > 0) {
            const free_block & last = blocks[n - 1];
            if (last.size > max_avail) max_avail = last.size;
            if (last.size >= size) best = n - 1;
        }
        *largest = max_avail;
        return best;
    }

    // Takes size bytes from the front of range i; a range used up leaves the list.
    void * take(int i, size_t size) {
        free_block & b = blocks[i];
        void * addr = b.addr;
        b.addr = static_cast<char *>(b.addr) + size;
        b.size -= size;
        if (b.size == 0) remove(i);
        return addr;
    }

    // Returns [addr, addr + size) to the list, merged with the free ranges it touches. False, with
    // the list unchanged, when it touches none and the list is full.
    bool give(void * addr, size_t size) {
        char * const p = static_cast<char *>(addr);
        for (int i = 0; i < n; i++) {
            free_block & b = blocks[i];
            if (static_cast<char *>(b.addr) + b.size == p) {
                b.size += size;
                if (i < n - 1 && static_cast<char *>(b.addr) + b.size == blocks[i + 1].addr) {
                    b.size += blocks[i + 1].size;
                    remove(i + 1);
                }
                return true;
            }
            if (p + size == b.addr) {
                b.addr = addr;
                b.size += size;
                if (i > 0 && static_cast<char *>(blocks[i - 1].addr) + blocks[i - 1].size == p) {
                    blocks[i - 1].size += b.size;
                    remove(i);
                }
                return true;
            }
        }
        if (n >= N) return false;
        int pos = 0;
        while (pos < n && blocks[pos].addr < addr) pos++;
        for (int i = n; i > pos; i--) blocks[i] = blocks[i - 1];
        blocks[pos] = {addr, size};
        n++;
        return true;
    }

  private:
    void remove(int i) {
        n--;
        for (int j = i; j < n; j++) blocks[j] = blocks[j + 1];
    }
};

}  // namespace lectern::core::alloc
