#pragma once

#include <any>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "callbackrecorder.h"
#include "commandfirmware.h"
#include "enginerig.h"
#include "hid/report/protocolhandler.h"
#include "logcapture.h"

namespace tvx::test {

using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using namespace tvx::devices::tevrix::hid::report::request;
using ReturnCode = Report::ReturnCode;

// A started handler talking to a reader of one kind that runs the command firmware.
class CommandRig {
public:
    explicit CommandRig(ReaderKind kind) : model(std::make_shared<ReaderModel>(kind)) {}

    // Installs the firmware with the model as the test left it and starts the protocol.
    void start()
    {
        installCommandFirmware(rig.reader(), model);
        rig.handler().registerErrorCallback(
            [this](int code, const std::string &text) { errors.emplace_back(code, text); });
        ASSERT_EQ(rig.initialize(), 0);
        rig.pump();
        rig.reader().clearReceived();
    }

    template <typename Command>
    Command &command()
    {
        return *rig.handler().requestHandler().registerReport<Command>(rig.handler());
    }

    bool runUntilCalled(const CallbackRecorder &recorder, std::size_t calls = 1)
    {
        return rig.pumpUntil([&] { return recorder.size() >= calls; });
    }

    LogCapture log; // keeps the traffic off the test output
    EngineRig rig;
    std::shared_ptr<ReaderModel> model;
    std::vector<std::pair<int, std::string>> errors;
};

template <typename T>
T resultOf(const CallbackRecorder &recorder, std::size_t call = 0)
{
    const auto calls = recorder.calls();
    if (calls.size() <= call) {
        ADD_FAILURE() << "no call " << call;
        return T{};
    }
    EXPECT_EQ(calls[call].code, ReturnCode::Success);
    const auto *value = std::any_cast<T>(&calls[call].data);
    EXPECT_NE(value, nullptr);
    return value ? *value : T{};
}

} // namespace tvx::test
