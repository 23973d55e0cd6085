// Counts the process's heap allocations (alloc_count.cpp replaces the global operator new).
#pragma once

#include <cstdint>

namespace movra::bench {

// Allocations made through operator new since the start.
uint64_t AllocationCount();

}  // namespace movra::bench
