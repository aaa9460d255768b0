#pragma once

#include <memory>

#include "api/apimemory.h"

namespace tevrix::device::library::detail {

class ApiPrivate;

// The one object of the process behind the exported C functions: it owns the
// record registry and the logging switch, and puts a forwarder into the
// process-wide logging sink that passes lines on only while logging is
// enabled.
//
// Threads: callers' threads reach instance(), memory() and enablelogging();
// every thread that logs (callers' and every device's) runs the forwarder.
// The first instance() builds it, whichever thread comes first; it is
// destroyed at unload, after every caller has returned and every device
// thread has been joined. The forwarder reads only the atomic logging flag
// and the sink saved at construction, which nothing changes until then.
class Api {
public:
    static Api &instance();

    ~Api();
    Api(const Api &) = delete;
    Api &operator=(const Api &) = delete;

    ApiMemory &memory() noexcept;
    void enablelogging(bool enabled) noexcept;

private:
    Api();

    std::unique_ptr<ApiPrivate> d;
};

} // namespace tevrix::device::library::detail
