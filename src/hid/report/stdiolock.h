#pragma once

#include <cstdio>

namespace tvx::devices::tevrix::hid {

// Who holds a stream's own lock (flockfile), read through the fields of
// glibc's lock: its owner is the holding thread's pthread_t. Only on glibc,
// whose stdio shows them; elsewhere no thread is ever seen holding it.
//
// Threads: any; the owner is read as one word, without the lock.
class StdioLock {
public:
    explicit StdioLock(FILE *stream) : m_stream(stream) {}

    // True while the calling thread holds the lock: no other thread can set
    // the owner to this thread's, nor clear it while this thread holds it.
    bool heldByThisThread() const;

private:
    FILE *const m_stream;
};

} // namespace tvx::devices::tevrix::hid
