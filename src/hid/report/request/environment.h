#pragma once

#include <functional>

#include "hid/report/callbacklist.h"
#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

// Reads temperature, humidity and the acceleration vector (report 0x310); the
// device layer derives the readout orientation from the vector.
class Environment : public RequestReport {
public:
    static constexpr char INTERFACE[] = "AbsEnvironment";

    struct EnvValues {
        float temperature = 0.0F; // degrees Celsius
        float humidity = 0.0F;
        int x = 0;
        int y = 0;
        int z = 0;
    };

    explicit Environment(ProtocolHandler &handler);

    // The callback receives EnvValues.
    void request(OptionalResultCallback &&callback);
    ProcessingResult processIncomingReply(const hid_report_t &report) override;

    void addTemperatureChangedCallback(std::function<void(float)> &&callback);
    void addHumidityChangedCallback(std::function<void(float)> &&callback);
    void addAccelerationChangedCallback(std::function<void(int, int, int)> &&callback);

private:
    CallbackList<float> m_temperatureCallbacks;
    CallbackList<float> m_humidityCallbacks;
    CallbackList<int, int, int> m_accelerationCallbacks;
};

} // namespace tvx::devices::tevrix::hid::report::request
