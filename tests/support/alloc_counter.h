// Counts heap allocations made by the calling thread, so tests can prove a real-time path allocates nothing.
// Linking tessel_test_support replaces the global operator new / delete for the whole test executable.
#pragma once

#include <cstdint>

namespace tessel::test {

// Allocations made on this thread since the process started.
std::uint64_t thread_allocations();
// Bytes allocated by every thread of the process since it started (one thread can watch another's progress).
std::uint64_t process_allocated_bytes();

// Counts the allocations of this thread while it lives.
class AllocationScope {
public:
    AllocationScope() : start_(thread_allocations()) {}
    std::uint64_t count() const { return thread_allocations() - start_; }

private:
    std::uint64_t start_;
};

}  // namespace tessel::test
