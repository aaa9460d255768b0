#pragma once

#include <functional>
#include <memory>

#include "hid/report/protocolhandler.h"

namespace tvx::fuzz {

using tvx::devices::tevrix::hid::report::ProtocolHandler;

// The protocol engine of a fuzz target, built once per process and handed to
// every input in turn: building one runs more code than most inputs do, and
// libFuzzer weighs each input by every edge it runs. The report objects an
// input uses are its own, built for it and gone with it.
//
// Each input must meet the engine as a new one is, or a finding would
// depend on the inputs before it. `clear` resets what the engine's own reset
// reaches and what it leaves (the device log, the send queue), while the
// input's objects still take the cancellations; `rebuild` then replaces the
// engine when the input may have left what no reset reaches, or when the
// reset left it busy.
class ReusedEngine {
public:
    // Registers what the engine holds besides its own reports, and builds
    // what the target keeps beside the engine, bound to it.
    using Setup = std::function<void(ProtocolHandler &)>;
    // Lets go of what the target keeps beside the engine, before it goes.
    using Teardown = std::function<void()>;

    explicit ReusedEngine(Setup setup = {}, Teardown teardown = {});
    ~ReusedEngine();
    ReusedEngine(const ReusedEngine &) = delete;
    ReusedEngine &operator=(const ReusedEngine &) = delete;

    ProtocolHandler &handler() { return *m_handler; }

    // Answers whether the engine is idle again: nothing awaited, queued,
    // posted or left to send.
    bool clear();
    // Only once nothing of the input refers to the engine any more.
    void rebuild();

private:
    Setup m_setup;
    Teardown m_teardown;
    std::unique_ptr<ProtocolHandler> m_handler;
};

} // namespace tvx::fuzz
