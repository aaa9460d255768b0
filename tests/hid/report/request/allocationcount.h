#pragma once

#include <cstddef>

namespace tvx::test {

// Allocations the calling thread has made so far. The suite that links
// allocationcount.cpp counts every operator new: what a step costs the
// thread that runs it, told without timing it.
std::size_t allocationsOnThisThread();

// While it lives, the allocation that the calling thread makes after
// `allowed` more throws std::bad_alloc: a step that runs out of memory at
// any one of its allocations, told by sweeping `allowed` from 0.
class FailingAllocation {
public:
    explicit FailingAllocation(std::size_t allowed);
    ~FailingAllocation();
    FailingAllocation(const FailingAllocation &) = delete;
    FailingAllocation &operator=(const FailingAllocation &) = delete;
};

} // namespace tvx::test
