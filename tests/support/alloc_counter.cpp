// Replacement global allocation functions that count per thread, then forward to malloc.
// Pulled into a test executable whenever it uses AllocationScope.
#include "support/alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
// Each thread has its own count, so the increment needs no atomic and allocations by other threads
// never show up in it.
thread_local std::uint64_t g_allocations = 0;
// Only ever grows: frees subtract nothing, so a difference of two readings is bytes requested in
// between, not bytes still held.
std::atomic<std::uint64_t> g_process_bytes{0};

void* counted_alloc(std::size_t size, std::size_t align = 0) {
    ++g_allocations;
    g_process_bytes.fetch_add(size, std::memory_order_relaxed);
    // malloc(0) may return null, which the check below would take for exhaustion; the request has
    // already been counted, as zero bytes.
    if (size == 0) size = 1;
    // aligned_alloc gets a size rounded up to a multiple of the alignment: 100 bytes at 64 become
    // 163 / 64 * 64 = 128.
    void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (size + align - 1) / align * align)
                                                 : std::malloc(size);
    if (!p) throw std::bad_alloc();
    return p;
}
}  // namespace

namespace tessel::test {
std::uint64_t thread_allocations() { return g_allocations; }
std::uint64_t process_allocated_bytes() { return g_process_bytes.load(std::memory_order_relaxed); }
}  // namespace tessel::test

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, std::align_val_t a) { return counted_alloc(size, std::size_t(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return counted_alloc(size, std::size_t(a)); }
// The bad_alloc has to be caught here, since leaving a noexcept function it would terminate the
// process.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try { return counted_alloc(size); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try { return counted_alloc(size); } catch (...) { return nullptr; }
}
// free takes blocks from both malloc and aligned_alloc, so every delete form can ignore size and
// alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
