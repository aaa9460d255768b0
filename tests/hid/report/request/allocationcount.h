#pragma once

#include <cstddef>

namespace tvx::test {

// Allocations the calling thread has made so far. The suite that links
// allocationcount.cpp counts every operator new: what a step costs the
// thread that runs it, told without timing it.
std::size_t allocationsOnThisThread();

} // namespace tvx::test
