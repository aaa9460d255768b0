#include "hid/report/stdiolock.h"

#if defined(__GLIBC__)

#include <pthread.h>

#include <atomic>

namespace tvx::devices::tevrix::hid {

namespace {

// glibc's _IO_lock_t, a recursive lock: the lock word, the depth, and the
// owning thread (its pthread_t), set while held and cleared before the lock
// is let go.
struct GlibcStreamLock {
    int lock;
    int count;
    void *owner;
};

} // namespace

bool StdioLock::heldByThisThread() const
{
    auto *const lock = static_cast<GlibcStreamLock *>(m_stream->_lock);
    if (lock == nullptr) {
        // A stream made without a lock has no holder.
        return false;
    }
    const void *const owner = std::atomic_ref<void *>(lock->owner).load(std::memory_order_relaxed);
    return owner == reinterpret_cast<void *>(pthread_self());
}

} // namespace tvx::devices::tevrix::hid

#else

namespace tvx::devices::tevrix::hid {

bool StdioLock::heldByThisThread() const { return false; }

} // namespace tvx::devices::tevrix::hid

#endif
