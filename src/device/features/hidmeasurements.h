#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <vector>

#include "api/tevrixdevicelibrary.h"

namespace tevrix::device::library::detail {
class ApiMemory;
template <typename Record>
class PinnedRecord;
}

namespace tevrix::device::library::detail::device {
class HidSerialDevice;
}

namespace tevrix::device::library::detail::device::features {

template <typename T>
class Reply;
class MeasurementQueue;

// The measurement feature of one device object: the absorbance readers'
// wavelengths, calibrations, measurements and modules, the luminescence
// readers' plates and the fluorescence reader's filter sets and plates,
// turned into the caller's records. It keeps the lists that tie operations
// together: the wavelengths the device offers, those calibrated, and the
// filter sets it offers.
//
// Threads: operations and queries on callers' threads (never on the
// device's own threads: two of them wait for a device-values task); their
// tasks on the task worker; completions and follow-up requests on the
// protocol thread. The lists are read by callers' checks and replaced by
// tasks and completions, each under m_listMutex, which is never held across
// a request. Operations that trigger the device's measurement run one at a
// time (a measurement class cancels the request it replaces): a later one
// waits until the earlier has its answer. Owned by the device object and
// destroyed with it, after its threads have ended.
class HidMeasurements {
public:
    using Answer = std::shared_ptr<Reply<tevrix_error_code>>;
    using Microseconds = std::chrono::microseconds;

    HidMeasurements(HidSerialDevice &device, ApiMemory &memory);
    ~HidMeasurements();
    HidMeasurements(const HidMeasurements &) = delete;
    HidMeasurements &operator=(const HidMeasurements &) = delete;

    // ---- Absorbance

    // Only records of the registry's wavelength storage.
    std::future<tevrix_error_code> getAbsAvailableWavelengths(tevrix_ovra96_wavelengths_t *wavelengths);
    std::future<tevrix_error_code>
    ovra96InitializeSingleMeasurement(const tevrix_ovra96_single_measurement_config_t *config);
    std::future<tevrix_error_code>
    ovra96InitializeMultipleMeasurement(const tevrix_ovra96_multiple_measurement_config_t *config);
    std::future<tevrix_error_code> ovra96SingleMeasure(const tevrix_ovra96_single_measurement_config_t *config,
                                                       tevrix_ovra96_single_measurement_result_t *result);
    // The result only from the registry's storage.
    std::future<tevrix_error_code> ovra96MultipleMeasure(const tevrix_ovra96_multiple_measurement_config_t *config,
                                                         tevrix_ovra96_multiple_measurement_result_t *result);
    // Only records of the registry's module storage.
    std::future<tevrix_error_code> ovra96GetModules(tevrix_ovra96_modules_t *modules);
    std::future<tevrix_error_code> ovra96SetupModules();
    std::future<tevrix_error_code> ovraSoloInitializeMeasurement(uint16_t wavelength);
    std::future<tevrix_error_code> ovraSoloMeasure(uint16_t wavelength, float *value);

    bool absAvailableWavelengthsSupported() const;
    bool ovra96MeasurementSupported() const;
    bool ovra96ModulesSupported() const;
    bool ovraSoloMeasurementSupported() const;

    bool isOvra96SingleInitializationConfigValid(const tevrix_ovra96_single_measurement_config_t *config) const;
    bool isOvra96SingleMeasurementConfigValid(const tevrix_ovra96_single_measurement_config_t *config) const;
    bool isOvra96MultipleInitializationConfigValid(const tevrix_ovra96_multiple_measurement_config_t *config) const;
    bool isOvra96MultipleMeasurementConfigValid(const tevrix_ovra96_multiple_measurement_config_t *config) const;

    // ---- Luminescence and fluorescence

    std::future<tevrix_error_code> dorv96Measure(const tevrix_dorv96_measurement_config_t *config,
                                                 tevrix_dorv96_measurement_result_t *result);
    std::future<tevrix_error_code> dorv384Measure(const tevrix_dorv384_measurement_config_t *config,
                                                  tevrix_dorv384_measurement_result_t *result);
    // Only records of the registry's filter-set storage.
    std::future<tevrix_error_code> getSivo96AvailableFilterSets(tevrix_sivo96_filter_sets_t *filterSets);
    std::future<tevrix_error_code> sivo96Measure(const tevrix_sivo96_measurement_config_t *config,
                                                 tevrix_sivo96_measurement_result_t *result);

    bool dorv96MeasurementSupported() const;
    bool dorv384MeasurementSupported() const;
    bool sivo96MeasurementSupported() const;
    bool sivo96AvailableFilterSetsSupported() const;

    bool isSivo96MeasurementConfigValid(const tevrix_sivo96_measurement_config_t *config) const;

    // The integration time a configuration asks for; no bounds.
    static Microseconds toIntegrationTime(const tevrix_dorv96_measurement_config_t *config);
    static Microseconds toIntegrationTime(const tevrix_dorv384_measurement_config_t *config);
    static Microseconds toIntegrationTime(const tevrix_sivo96_measurement_config_t *config);

    HidSerialDevice &device() const { return m_device; }
    ApiMemory &memory() const { return m_memory; }

    // Calls then at once when no measurement or calibration is in flight,
    // else once the one in flight has its answer, before the next waiting
    // one starts (on the thread that answers it): a restart never cuts one
    // short. One at a time: a device restarts once at a time.
    void afterMeasurementInFlight(std::function<void()> then);
    // Runs step with the turn of a measurement (the engine's QueueTurn): at
    // once when none is in flight, else once the one in flight has its
    // answer, before the next waiting one starts. Measurements that come
    // while the step holds the turn wait until the last copy of it goes.
    void takeMeasurementTurn(std::function<void(std::shared_ptr<const void>)> step);

private:
    using Wavelengths = std::queue<uint16_t>;

    void enableOvraSoloAutoMode(bool on, std::function<void()> &&continuation, const Answer &reply);
    void initOvra96MultipleWavelengths(const Wavelengths &wavelengths, const Answer &reply);
    void measureOvra96MultipleWavelengths(const Wavelengths &wavelengths, bool triggerFlag, const Answer &reply,
                                          const PinnedRecord<tevrix_ovra96_multiple_measurement_result_t> &result);

    // The slot read the 96-well initialisations wait for on the caller's
    // thread: 0 to go on, else the code to answer.
    tevrix_error_code checkSlot();
    // Queues start as the one measurement in flight once the ones before it
    // have their answers.
    void queueMeasurement(const Answer &reply, std::function<void(const Answer &)> start);

    std::vector<int> availableWavelengths() const;
    std::vector<uint16_t> initializedWavelengths() const;
    std::vector<uint8_t> availableFilterSets() const;

    HidSerialDevice &m_device;
    ApiMemory &m_memory;

    // Guards the three lists; held only to read or replace them.
    mutable std::mutex m_listMutex;
    std::vector<int> m_availableWavelengths;
    std::vector<uint16_t> m_initializedWavelengths;
    std::vector<uint8_t> m_availableFilterSets;

    std::shared_ptr<MeasurementQueue> m_measurements;
};

} // namespace tevrix::device::library::detail::device::features
