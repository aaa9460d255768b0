#include "device/features/hiddevicevalues.h"

#include <memory>

#include "device/hidserialdevice.h"
#include "hid/report/protocolhandler.h"

namespace tevrix::device::library::detail::device::features {

using tvx::devices::tevrix::hid::report::ResultCallback;
using tvx::devices::tevrix::hid::report::request::DataFields;

HidDeviceValues::HidDeviceValues(HidSerialDevice &device, ApiMemory &memory) : m_device(device), m_memory(memory) {}

void HidDeviceValues::writeDeviceField(uint16_t fieldId, const FieldValue &value, WriteDone done) const
{
    const auto fields = m_device.protocolHandler().requestHandler().reportPtr<DataFields>();
    if (!fields) {
        // The device object registers DataFields on every device.
        if (done) {
            done(ReturnCode::NotSupported);
        }
        return;
    }
    fields->readDataFieldValue(
        fieldId, ResultCallback([fields, fieldId, value, done](ReturnCode code, const std::any &, unsigned) {
            if (code != ReturnCode::Success) {
                if (done) {
                    done(code);
                }
                return;
            }
            auto field = fields->dataField(fieldId);
            field.value = value;
            fields->writeDataField(fieldId, field, ResultCallback([done](ReturnCode written, const std::any &, unsigned) {
                                       if (done) {
                                           done(written);
                                       }
                                   }));
        }));
}

tevrix_error_code HidDeviceValues::getDeviceError(uint32_t *error) const
{
    if (error == nullptr) {
        return TEVRIX_ERROR_INVALID_ARGUMENT;
    }
    if (!m_device.isOpen()) {
        return TEVRIX_ERROR_NOT_CONNECTED;
    }
    *error = static_cast<uint32_t>(m_device.error());
    return TEVRIX_ERROR_NONE;
}

} // namespace tevrix::device::library::detail::device::features
