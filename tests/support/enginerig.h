#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "hid/report/protocolhandler.h"
#include "hid/report/request/requestreport.h"
#include "virtualreader.h"

namespace tvx::test {

using tvx::devices::tevrix::hid::report::ProtocolHandler;

struct RigOptions {
    uint16_t requesterType = 0x4000;
    uint32_t supportedApiVersion = 1;
    bool allowUninitializedCommunication = false;
    bool registerDataFields = true;
};

// Stands in for the command classes that decode replies: takes every
// report of its ids that answers an awaiting request and finishes it with
// the report as its result.
class ReplyTaker : public tvx::devices::tevrix::hid::report::request::RequestReport {
public:
    static constexpr char INTERFACE[] = "ReplyTaker";

    ReplyTaker(ProtocolHandler &handler, std::vector<uint16_t> ids);
    ProcessingResult processIncomingReply(const hid_report_t &report) override;

    static void registerFor(ProtocolHandler &handler, std::vector<uint16_t> ids);

private:
    std::vector<uint16_t> m_ids;
};

// A protocol handler wired to a virtual reader at the transport seam, driven
// step by step from the test thread.
class EngineRig {
public:
    explicit EngineRig(RigOptions options = {});
    // Drives a reader that lives elsewhere (a VirtualDevice's), which must
    // outlive the rig.
    explicit EngineRig(VirtualReader &reader, RigOptions options = {});
    ~EngineRig();
    EngineRig(const EngineRig &) = delete;
    EngineRig &operator=(const EngineRig &) = delete;

    ProtocolHandler &handler() { return *m_handler; }
    VirtualReader &reader() { return m_reader; }

    // Runs passes and moves reports both ways until nothing moves any more.
    void pump();
    // Pumps until the condition holds, waiting for the engine's and the
    // reader's next deadlines in between; false when `limit` passed first
    // (a hang guard, not a timing check).
    bool pumpUntil(const std::function<bool()> &condition,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Runs the start-up against the reader; answers its result code.
    int initialize();
    // Moves the host's reports to the reader without running a pass.
    std::size_t transfer();

private:
    EngineRig(std::unique_ptr<VirtualReader> own, VirtualReader *reader, RigOptions options);

    // Null when the reader lives elsewhere.
    std::unique_ptr<VirtualReader> m_ownReader;
    VirtualReader &m_reader;
    std::unique_ptr<ProtocolHandler> m_handler;
};

// Runs a handler's protocol thread the way the device layer does: it holds
// the device's recursive mutex around each pass and sleeps on a condition
// variable until woken (processing requested, a report taken for sending) or
// until the engine's next deadline (at most 5 s).
class ProtocolThread {
public:
    explicit ProtocolThread(ProtocolHandler &handler);
    ~ProtocolThread();
    ProtocolThread(const ProtocolThread &) = delete;
    ProtocolThread &operator=(const ProtocolThread &) = delete;

    // Held by the protocol thread around each pass, as the device mutex is.
    std::recursive_mutex &deviceMutex() { return m_deviceMutex; }
    // Returns once the thread has run a whole pass that started after the
    // call: everything posted to the engine before it has been processed.
    void sync();

private:
    void loop();
    void wake();

    ProtocolHandler &m_handler;
    std::recursive_mutex m_deviceMutex;
    std::condition_variable_any m_wake;
    bool m_running = true;
    uint64_t m_passes = 0;
    std::thread m_thread;
};

// A protocol thread and a transport thread that writes the host's reports to
// the reader and hands the reader's reports to the receive queue.
class DeviceThreads {
public:
    DeviceThreads(ProtocolHandler &handler, VirtualReader &reader);
    ~DeviceThreads();
    DeviceThreads(const DeviceThreads &) = delete;
    DeviceThreads &operator=(const DeviceThreads &) = delete;

    // Runs `work` on the protocol thread's lock, as the device layer's tasks
    // that touch the engine under the device mutex do.
    std::recursive_mutex &deviceMutex() { return m_protocol.deviceMutex(); }

private:
    void transportLoop();
    void wakeTransport();

    ProtocolHandler &m_handler;
    VirtualReader &m_reader;
    std::mutex m_transportMutex;
    std::condition_variable m_transportWake;
    bool m_transportPending = false;
    bool m_transportRunning = true;
    std::thread m_transportThread;
    // Last, so it stops first: a pass still under way wakes the transport,
    // whose mutex and condition variable must outlive it.
    ProtocolThread m_protocol;
};

} // namespace tvx::test
