#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>

#include "device/features/hidupdate.h"
#include "featurefixture.h"
#include "hid/report/request/environment.h"
#include "hid/report/request/supportedreports.h"
#include "taskworkerhold.h"

using namespace tevrix::device::library::detail::device;
using namespace tvx::devices::tevrix::hid;
using namespace tvx::test;
using namespace std::chrono_literals;

namespace {

class StalledReader;

// One kind of reader: what a measurement needs first, the measurement, the
// report the measurement sends first and its capability query.
struct StallCase {
    const char *kind;
    uint16_t firstReport;
    // While it measures, the reader is sent one request at a time.
    bool oneAtATime;
    std::function<void(StalledReader &)> prepare;
    std::function<tevrix_error_code(StalledReader &)> measure;
    std::function<bool(StalledReader &)> supported;
};

// Whom the device gives up on first: the measurement alone, or a
// temperature read sent beside it, which waits less for its answer (as a
// heartbeat's beat may), while the measurement still waits. The 96-well
// absorbance reader is sent one request at a time while it measures: there
// the read waits, unsent, and the measurement is given up on first all the
// same.
struct Round {
    const char *name;
    bool beside;
};

class StalledReader : public FeatureFixture, public ::testing::WithParamInterface<StallCase> {
public:
    using FeatureFixture::measurements;

    tevrix_error_code ovra96Measure()
    {
        tevrix_ovra96_single_measurement_result_t result{};
        const tevrix_ovra96_single_measurement_config_t config{450, 0, false};
        return measurements().ovra96SingleMeasure(&config, &result).get();
    }
    tevrix_error_code ovraSoloMeasure()
    {
        float value = 0;
        return measurements().ovraSoloMeasure(450, &value).get();
    }
    // A plate measurement of the first well.
    template <typename Config, typename Result>
    tevrix_error_code measureFirstWell(std::future<tevrix_error_code> (HidMeasurements::*measure)(const Config *,
                                                                                                  Result *))
    {
        Result result{};
        Config config{};
        config.integration_time = TEVRIX_INTEGRATION_TIME_100_MS;
        config.wells[0] = true;
        return (measurements().*measure)(&config, &result).get();
    }
    void readWavelengths()
    {
        ASSERT_EQ(measurements().getAbsAvailableWavelengths(record(memory().ovra96Wavelengths())).get(),
                  TEVRIX_ERROR_NONE);
    }
    void calibrate()
    {
        readWavelengths();
        const tevrix_ovra96_single_measurement_config_t config{450, 0, false};
        ASSERT_EQ(measurements().ovra96InitializeSingleMeasurement(&config).get(), TEVRIX_ERROR_NONE);
    }
    void readFilterSets()
    {
        ASSERT_EQ(measurements().getSivo96AvailableFilterSets(record(memory().sivo96FilterSets())).get(),
                  TEVRIX_ERROR_NONE);
    }

protected:
    // Every request the reader leaves unanswered is given up after its six
    // sendings of `others` each; the measurement's first report waits
    // `measurement` each time.
    void shortenAcknowledgements(std::chrono::milliseconds measurement, std::chrono::milliseconds others)
    {
        auto &engine = device->protocolHandler();
        for (const uint16_t id : engine.requestHandler().report<report::request::SupportedReports>().supportedReports()) {
            engine.setAckTimeout(static_cast<report_id>(id), id == GetParam().firstReport ? measurement : others);
        }
    }

    void newRound()
    {
        device.reset();
        EXPECT_EQ(tvx_fakehid_misuse(), 0u);
        tvx_fakehid_reset();
        // No beat may take the place of the requests the test sends.
        timings.heartbeatPeriod = 60s;
        openReader(GetParam().kind);
        GetParam().prepare(*this);
    }
};

TEST_P(StalledReader, TheWaitingCallHearsOfTheSilenceAndEveryLaterCallOfTheLostReader)
{
    const StallCase &c = GetParam();
    constexpr int kRounds = 3;
    for (const Round &round : {Round{"measurement alone", false}, Round{"a read beside", true}}) {
        for (int i = 0; i < kRounds; ++i) {
            SCOPED_TRACE(testing::Message() << round.name << ", round " << i);
            newRound();
            // What every reader here offers, and goes on offering.
            const auto offered = [&] {
                return c.supported(*this) && values().temperatureSupported() && values().uptimeSupported() &&
                       device->updateFeature().updateSupported();
            };
            ASSERT_TRUE(offered());

            ASSERT_TRUE(tvx_fakehid_stall(reader, true));
            // Beside a read, the measurement's first sending waits until long
            // after the read's six have been given up; on the reader sent one
            // request at a time, long enough for the read, called once the
            // first sending was written, to take its place behind it also on
            // a busy machine (six sendings: 2.4 s).
            const bool readFirst = round.beside && !c.oneAtATime;
            std::chrono::milliseconds measurementWait = 5ms;
            if (round.beside) {
                measurementWait = c.oneAtATime ? 400ms : 60s;
            }
            shortenAcknowledgements(measurementWait, 5ms);
            const std::size_t sent = written(c.firstReport);
            const std::size_t reads = written(REPORT_ID_ENVIRONMENT);
            auto stalled = std::async(std::launch::async, [&] { return c.measure(*this); });
            std::future<tevrix_error_code> beside;
            if (round.beside) {
                ASSERT_TRUE(eventually([&] { return written(c.firstReport) > sent; }));
                beside = std::async(std::launch::async, [&] {
                    float celsius = 0;
                    return values().getTemperature(&celsius).get();
                });
                EXPECT_EQ(beside.get(), TEVRIX_ERROR_COMMUNICATION_FAILED);
            }
            EXPECT_EQ(stalled.get(), TEVRIX_ERROR_COMMUNICATION_FAILED);
            // The request given up on was sent up to six times (a
            // flow-control read given up before it lets the reader go just
            // the same); the other one was still waiting for its first
            // answer, or never sent.
            const auto sentAtMostSix = [](std::size_t count) { return count >= 1 && count <= 6; };
            if (readFirst) {
                EXPECT_PRED1(sentAtMostSix, written(REPORT_ID_ENVIRONMENT) - reads);
                EXPECT_EQ(written(c.firstReport) - sent, 1u);
            } else {
                EXPECT_PRED1(sentAtMostSix, written(c.firstReport) - sent);
                EXPECT_EQ(written(REPORT_ID_ENVIRONMENT) - reads, 0u);
            }

            // At once, and still once the transport has been let go.
            for (const bool released : {false, true}) {
                SCOPED_TRACE(released ? "transport released" : "right after the answer");
                if (released) {
                    ASSERT_TRUE(eventually([] { return fakehidStats().open_handles == 0; }));
                }
                EXPECT_FALSE(device->isOpen());
                EXPECT_TRUE(offered());
                EXPECT_EQ(c.measure(*this), TEVRIX_ERROR_NOT_CONNECTED);
                float celsius = 0;
                EXPECT_EQ(values().getTemperature(&celsius).get(), TEVRIX_ERROR_NOT_CONNECTED);
                uint32_t seconds = 0;
                EXPECT_EQ(values().getUptime(&seconds).get(), TEVRIX_ERROR_NOT_CONNECTED);
                EXPECT_EQ(device->updateFeature().update("package.zip", false).get(), TEVRIX_ERROR_NOT_CONNECTED);
            }
        }
    }
}

// A second caller's measurement waits behind the one in flight when the
// reader stops answering: both were waiting on the reader let go, and both
// answer so.
TEST_P(StalledReader, AMeasurementWaitingBehindAnswersAsTheOneInFlight)
{
    const StallCase &c = GetParam();
    if (c.firstReport == REPORT_ID_STATUS) {
        GTEST_SKIP() << "the measurement reads the status on the caller's thread first: a second call waits there, "
                        "beside the first, not behind it";
    }
    newRound();
    ASSERT_TRUE(tvx_fakehid_stall(reader, true));
    // Long enough for the second to take its place behind the first; the
    // first's retries are given up at once.
    shortenAcknowledgements(2s, 2s);
    const std::size_t sent = written(c.firstReport);
    auto inFlight = std::async(std::launch::async, [&] { return c.measure(*this); });
    ASSERT_TRUE(eventually([&] { return written(c.firstReport) > sent; }));
    shortenAcknowledgements(5ms, 5ms);
    auto behind = std::async(std::launch::async, [&] { return c.measure(*this); });
    EXPECT_EQ(inFlight.get(), TEVRIX_ERROR_COMMUNICATION_FAILED);
    EXPECT_EQ(behind.get(), TEVRIX_ERROR_COMMUNICATION_FAILED);
    EXPECT_FALSE(device->isOpen());
    EXPECT_EQ(c.measure(*this), TEVRIX_ERROR_NOT_CONNECTED);
}

// A read that passed its checks before the reader was let go for its
// silence, and whose request reaches the engine only after (its task ran
// late), answers as the call given up did, without a request of its own.
TEST_P(StalledReader, AReadWhoseTaskRunsAfterTheReaderWasLetGoAnswersAsTheOneGivenUp)
{
    newRound();
    ASSERT_TRUE(tvx_fakehid_stall(reader, true));
    shortenAcknowledgements(5ms, 5ms);
    TaskWorkerHold worker(device->apiWorker());
    float celsius = 0;
    auto late = values().getTemperature(&celsius);
    const std::size_t reads = written(REPORT_ID_ENVIRONMENT);
    // Given up on beside the held task worker: the reader is let go.
    std::promise<report::Report::ReturnCode> givenUp;
    device->protocolHandler().requestHandler().report<report::request::Environment>().request(
        report::ResultCallback([&givenUp](report::Report::ReturnCode code, const std::any &, unsigned) {
            givenUp.set_value(code);
        }));
    EXPECT_EQ(givenUp.get_future().get(), report::Report::ReturnCode::Timeout);
    ASSERT_TRUE(eventually([&] { return !device->isOpen(); }));
    const std::size_t sent = written(REPORT_ID_ENVIRONMENT);
    worker.release();
    EXPECT_EQ(late.get(), TEVRIX_ERROR_COMMUNICATION_FAILED);
    EXPECT_GT(sent, reads);
    EXPECT_EQ(written(REPORT_ID_ENVIRONMENT), sent);
}

INSTANTIATE_TEST_SUITE_P(
    Device, StalledReader,
    ::testing::Values(
        StallCase{"ovra96", REPORT_ID_ABS_TRIGGER, true, [](StalledReader &fixture) { fixture.calibrate(); },
                  [](StalledReader &fixture) { return fixture.ovra96Measure(); },
                  [](StalledReader &fixture) { return fixture.measurements().ovra96MeasurementSupported(); }},
        // Its measurement first reads whether the reader is initialised.
        StallCase{"ovrasolo", REPORT_ID_STATUS, false, [](StalledReader &) {},
                  [](StalledReader &fixture) { return fixture.ovraSoloMeasure(); },
                  [](StalledReader &fixture) { return fixture.measurements().ovraSoloMeasurementSupported(); }},
        StallCase{"dorv96", REPORT_ID_LUM_TRIGGER, false, [](StalledReader &) {},
                  [](StalledReader &fixture) { return fixture.measureFirstWell(&HidMeasurements::dorv96Measure); },
                  [](StalledReader &fixture) { return fixture.measurements().dorv96MeasurementSupported(); }},
        StallCase{"dorv384", REPORT_ID_DORV384_TRIGGER, false, [](StalledReader &) {},
                  [](StalledReader &fixture) { return fixture.measureFirstWell(&HidMeasurements::dorv384Measure); },
                  [](StalledReader &fixture) { return fixture.measurements().dorv384MeasurementSupported(); }},
        StallCase{"sivo96", REPORT_ID_FLU_TRIGGER, false, [](StalledReader &fixture) { fixture.readFilterSets(); },
                  [](StalledReader &fixture) { return fixture.measureFirstWell(&HidMeasurements::sivo96Measure); },
                  [](StalledReader &fixture) { return fixture.measurements().sivo96MeasurementSupported(); }}),
    [](const auto &param) { return std::string(param.param.kind); });

} // namespace
