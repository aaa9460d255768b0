#pragma once

#include <functional>
#include <mutex>

#include "virtualreader.h"

namespace tvx::test {

// Report 0x100 as every firmware takes it: acknowledged (the single-sample
// reader's application leaves without acknowledging), then the reboot hook
// fires: on the thread that wrote the report, once the acknowledgement is
// scheduled, outside the reader's lock.
class VirtualReboot {
public:
    explicit VirtualReboot(VirtualReader &reader);

    void setAcknowledged(bool acknowledged);
    void setHook(std::function<void()> hook);
    int count() const;

private:
    mutable std::mutex m_mutex;
    bool m_acknowledged = true;
    std::function<void()> m_hook;
    int m_count = 0;
};

} // namespace tvx::test
