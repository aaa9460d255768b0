#pragma once

#include <new>
#include <utility>

namespace tvx::devices::tevrix::hid {

// An object built once in static storage and never destroyed: for the
// statics that device threads use. The end of the process destroys statics
// while threads may still run (those the unload gave up on, or any still
// running when a static goes that was built after the process object), and
// a thread must never use an object destroyed under it. The holder is
// trivially destructible, so nothing is registered for the exit; what the
// object owns stays reachable from static storage, so a leak check does not
// count it.
//
// Threads: built as the static it is (a function-local one once, whichever
// thread comes first); the object's own rules hold from then on.
template <typename T>
class NeverDestroyed {
public:
    template <typename... Args>
    explicit NeverDestroyed(Args &&...args)
    {
        ::new (static_cast<void *>(m_storage)) T(std::forward<Args>(args)...);
    }
    NeverDestroyed(const NeverDestroyed &) = delete;
    NeverDestroyed &operator=(const NeverDestroyed &) = delete;

    T &get() noexcept { return *std::launder(reinterpret_cast<T *>(m_storage)); }
    const T &get() const noexcept { return *std::launder(reinterpret_cast<const T *>(m_storage)); }
    T *operator->() noexcept { return &get(); }
    T &operator*() noexcept { return get(); }

private:
    alignas(T) unsigned char m_storage[sizeof(T)];
};

} // namespace tvx::devices::tevrix::hid
