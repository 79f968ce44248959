// Counts the program's heap allocations, for per-call figures. Replaces the
// global operator new and delete: include it in one file of a benchmark
// executable only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace tavmo::bench {
inline std::atomic<size_t> g_allocs{0};
// Heap allocations made so far.
inline size_t Allocations() { return g_allocs.load(std::memory_order_relaxed); }
}  // namespace tavmo::bench

void* operator new(size_t n) {
  tavmo::bench::g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
