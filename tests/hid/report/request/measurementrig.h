#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "callbackrecorder.h"
#include "enginerig.h"
#include "logcapture.h"
#include "measurementfirmware.h"

namespace tvx::test {

// An initialised engine on a virtual reader that lists every measurement
// report, with the device errors it raised.
class MeasurementRig {
public:
    // From API version 3 on the reader takes several requests at once, so
    // acknowledgements and data can arrive in any order.
    explicit MeasurementRig(uint32_t apiVersion = 1)
        : m_rig(RigOptions{.supportedApiVersion = apiVersion})
    {
        std::vector<uint16_t> supported{0x300, 0x320, 0x340, 0x341, 0x342, 0x400, 0x500, 0x600, 0x610, 0x620};
        if (apiVersion >= 3) {
            m_rig.reader().setApiVersion(apiVersion);
            m_rig.reader().setQueueDepth(8);
            supported.insert(supported.end(), {0x50, 0x200});
        }
        m_rig.reader().setSupportedReports(std::move(supported));
        m_rig.handler().registerErrorCallback([this](int code, const std::string &text) {
            std::lock_guard lock(m_mutex);
            if (code != 0) {
                m_errors.emplace_back(code, text);
            }
        });
        EXPECT_EQ(m_rig.initialize(), 0);
    }

    ProtocolHandler &handler() { return m_rig.handler(); }
    VirtualReader &reader() { return m_rig.reader(); }
    EngineRig &engine() { return m_rig; }

    template <typename R>
    R &add()
    {
        return *m_rig.handler().requestHandler().registerReport<R>(m_rig.handler());
    }

    // Pumps until the recorder holds n calls; false on a hang.
    bool waitFor(const CallbackRecorder &recorder, std::size_t n = 1)
    {
        return m_rig.pumpUntil([&] { return recorder.size() >= n; });
    }

    using Start = std::function<void(tvx::devices::tevrix::hid::report::OptionalResultCallback &&)>;

    // Starts a measurement whose answer the reader holds back (the replies to
    // the next `held` reports of `triggerId`), then a second one: the first
    // caller must hear Cancelled, once, before the second start returns. The
    // held answer then arrives late, before any of the second's. Answers the
    // second caller's only call.
    CallbackRecorder::Call replaceHeldMeasurement(uint16_t triggerId, int held, const Start &first,
                                                  const Start &second)
    {
        const CallbackRecorder::Call none{CallbackRecorder::ReturnCode::Timeout, {}, 0};
        m_rig.reader().holdReplies(triggerId, held);
        CallbackRecorder earlier;
        first(earlier.callback());
        m_rig.pump();
        CallbackRecorder later;
        second(later.callback());
        if (earlier.size() != 1 || earlier.count(CallbackRecorder::ReturnCode::Cancelled) != 1) {
            ADD_FAILURE() << "the earlier measurement was not ended with Cancelled when the new one started";
            return none;
        }
        m_rig.reader().releaseHeldReplies();
        EXPECT_TRUE(waitFor(later));
        m_rig.pump();
        EXPECT_EQ(earlier.size(), 1U) << "exactly one answer";
        EXPECT_EQ(later.size(), 1U);
        EXPECT_TRUE(errors().empty());
        const auto calls = later.calls();
        return calls.empty() ? none : calls.front();
    }

    std::vector<std::pair<int, std::string>> errors() const
    {
        std::lock_guard lock(m_mutex);
        return m_errors;
    }

private:
    EngineRig m_rig;
    mutable std::mutex m_mutex;
    std::vector<std::pair<int, std::string>> m_errors;
};

} // namespace tvx::test
