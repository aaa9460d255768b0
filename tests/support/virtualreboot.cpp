/*
 * Hooks a reader's reboot report to a handler that counts each request and answers it by settings
 * guarded with the same mutex.
 */
#include "virtualreboot.h"

namespace tvx::test {

using namespace tvx::devices::tevrix::hid;

VirtualReboot::VirtualReboot(VirtualReader &reader)
{
    // The handler captures this, so the object must outlive the reader's use of it.
    reader.setHandler(REPORT_ID_BOOTLOADER_REBOOT, [this](VirtualReader &r, const hid_report_t &) {
        std::function<void()> hook;
        {
            std::lock_guard lock(m_mutex);
            ++m_count;
            if (!m_acknowledged) {
                r.withholdAck();
            }
            // Copied, so the hook stays set for later reboots.
            hook = m_hook;
        }
        if (hook) {
            r.afterAnswer(std::move(hook));
        }
    });
}

void VirtualReboot::setAcknowledged(bool acknowledged)
{
    std::lock_guard lock(m_mutex);
    m_acknowledged = acknowledged;
}

void VirtualReboot::setHook(std::function<void()> hook)
{
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

int VirtualReboot::count() const
{
    std::lock_guard lock(m_mutex);
    return m_count;
}

} // namespace tvx::test
