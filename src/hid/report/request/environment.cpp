/*
 * Asks the device for its climate and acceleration readings and decodes the reply. The request
 * goes out through the shared send helper; the shared reply helper gets a decoder that tells the
 * observers first and then returns the same values as the result.
 */
#include "hid/report/request/environment.h"

#include "hid/report/request/commandreply.h"

namespace tvx::devices::tevrix::hid::report::request {

Environment::Environment(ProtocolHandler &handler) : RequestReport(handler, {REPORT_ID_ENVIRONMENT}) {}

void Environment::request(OptionalResultCallback &&callback)
{
    sendPlainRequest(protocolHandler(), REPORT_ID_ENVIRONMENT, std::move(callback));
}

RequestReport::ProcessingResult Environment::processIncomingReply(const hid_report_t &report)
{
    return finishSingleReply(*this, report, REPORT_ID_ENVIRONMENT, [this](const hid_report_t &reply) {
        EnvValues values;
        // The device sends hundredths of a degree, signed, and thousandths
        // of a percent of relative humidity, which is never negative: read
        // as signed, every humidity above 32.767 % would turn negative.
        values.temperature = static_cast<float>(readLe<int16_t>(reply, 2)) / 100.0F;
        // A raw 45000 gives 45.0 %; taken as signed it would be -20536 and give -20.536 %.
        values.humidity = static_cast<float>(readLe<uint16_t>(reply, 4)) / 1000.0F;
        // The axes are signed 16-bit numbers, widened to int and passed on unscaled.
        values.x = readLe<int16_t>(reply, 6);
        values.y = readLe<int16_t>(reply, 8);
        values.z = readLe<int16_t>(reply, 10);
        // Nothing is compared with an earlier reading: observers hear each decoded reply, even
        // when the value is the same.
        m_temperatureCallbacks.call(values.temperature);
        m_humidityCallbacks.call(values.humidity);
        m_accelerationCallbacks.call(values.x, values.y, values.z);
        return values;
    });
}

void Environment::addTemperatureChangedCallback(std::function<void(float)> &&callback)
{
    m_temperatureCallbacks.add(std::move(callback));
}

void Environment::addHumidityChangedCallback(std::function<void(float)> &&callback)
{
    m_humidityCallbacks.add(std::move(callback));
}

void Environment::addAccelerationChangedCallback(std::function<void(int, int, int)> &&callback)
{
    m_accelerationCallbacks.add(std::move(callback));
}

} // namespace tvx::devices::tevrix::hid::report::request
