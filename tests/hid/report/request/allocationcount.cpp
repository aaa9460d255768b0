#include "allocationcount.h"

#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t t_allocations = 0;
// The count at which an allocation fails; none while 0.
thread_local std::size_t t_failingAllocation = 0;
} // namespace

namespace tvx::test {

std::size_t allocationsOnThisThread() { return t_allocations; }

FailingAllocation::FailingAllocation(std::size_t allowed) { t_failingAllocation = t_allocations + allowed + 1; }

FailingAllocation::~FailingAllocation() { t_failingAllocation = 0; }

} // namespace tvx::test

// The replacements keep to malloc and free, so the sanitizers still watch
// every block; the array forms default to these.
void *operator new(std::size_t size)
{
    if (++t_allocations == t_failingAllocation) {
        throw std::bad_alloc();
    }
    if (void *memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void *memory) noexcept { std::free(memory); }

void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }
