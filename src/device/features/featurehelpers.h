#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "api/apimemory.h"
#include "api/errorcode.h"
#include "api/tevrixdevicelibrary.h"
#include "device/apiworker.h"
#include "device/hidserialdevice.h"
#include "hid/report/guarded.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/report.h"

namespace tevrix::device::library::detail::device::features {

using ReturnCode = tvx::devices::tevrix::hid::report::Report::ReturnCode;
using tvx::devices::tevrix::hid::report::ResultCallback;

// The one answer of a feature operation, shared by the operation, its task
// and every callback that follows: the first value set is the answer, later
// ones are ignored, so no path can break the caller's future by setting twice.
// When the last holder lets go without an answer (a task dropped unrun as the
// device closes, or the callback of a request that never ran) the caller
// hears the answer given for that case, so no path leaves the future
// unanswered either. A hook given with whenFinished runs once the answer is
// set, either way.
//
// Threads: set on the caller's thread (refusals), the task worker (tasks,
// refused requests) or the protocol thread (completions); answered as
// dropped on the thread that lets it go last, as a rule the closing thread.
template <typename T>
class Reply {
public:
    explicit Reply(T unanswered) : m_unanswered(std::move(unanswered)) {}
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;
    ~Reply()
    {
        if (!m_set.exchange(true)) {
            m_promise.set_value(std::move(m_unanswered));
            finished();
        }
    }

    static std::shared_ptr<Reply> make(T unanswered) { return std::make_shared<Reply>(std::move(unanswered)); }
    // An operation that answers a code hears, when dropped, what a request
    // the closing device cancelled answers.
    static std::shared_ptr<Reply> make()
        requires std::is_same_v<T, tevrix_error_code>
    {
        return make(return_code_to_error_code(ReturnCode::Cancelled));
    }

    std::future<T> future() { return m_promise.get_future(); }

    void set(T value)
    {
        if (m_set.exchange(true)) {
            return;
        }
        m_promise.set_value(std::move(value));
        finished();
    }

    // Set before the reply is handed to another thread.
    void whenFinished(std::function<void()> hook) { m_finished = std::move(hook); }

private:
    void finished() noexcept
    {
        if (m_finished) {
            tvx::devices::tevrix::hid::guarded("A feature's finish hook", std::exchange(m_finished, {}));
        }
    }

    std::promise<T> m_promise;
    std::atomic<bool> m_set{false};
    T m_unanswered;
    std::function<void()> m_finished;
};

using Answer = std::shared_ptr<Reply<tevrix_error_code>>;

// Runs a task or a completion's body; whatever it throws (a result of
// another type, missing data, an allocation failure) answers `onError`
// instead of leaving into a device thread.
template <typename T, typename Body>
void answerOrFail(const std::shared_ptr<Reply<T>> &reply, T onError, Body &&body) noexcept
{
    try {
        std::forward<Body>(body)();
    } catch (...) {
        try {
            reply->set(std::move(onError));
        } catch (...) {
        }
    }
}

template <typename Body>
void answerOrFail(const Answer &reply, Body &&body) noexcept
{
    answerOrFail(reply, TEVRIX_ERROR_GENERIC, std::forward<Body>(body));
}

// A completion that answers a failed request with its mapped code and hands
// a successful one's result, read as Result, to onSuccess, which answers or
// goes on.
template <typename Result, typename OnSuccess>
ResultCallback completion(Answer reply, OnSuccess onSuccess)
{
    return [reply = std::move(reply), onSuccess = std::move(onSuccess)](ReturnCode code, const std::any &data,
                                                                        unsigned) mutable {
        answerOrFail(reply, [&] {
            if (code != ReturnCode::Success) {
                reply->set(return_code_to_error_code(code));
                return;
            }
            onSuccess(std::any_cast<const Result &>(data));
        });
    };
}

// A completion that answers a failed request with its mapped code and calls
// onSuccess, which answers or goes on, for a successful one; the result is
// not read.
template <typename OnSuccess>
ResultCallback afterSuccess(Answer reply, OnSuccess onSuccess)
{
    return [reply = std::move(reply), onSuccess = std::move(onSuccess)](ReturnCode code, const std::any &,
                                                                        unsigned) mutable {
        answerOrFail(reply, [&] {
            if (code != ReturnCode::Success) {
                reply->set(return_code_to_error_code(code));
                return;
            }
            onSuccess();
        });
    };
}

// Calls use with the device's registered object of the class; a class the
// device never registered answers as a device without the report would.
template <typename R, typename Use>
void withReport(HidSerialDevice &device, const Answer &reply, Use &&use)
{
    auto object = device.protocolHandler().requestHandler().reportPtr<R>();
    if (!object) {
        reply->set(TEVRIX_ERROR_NOT_SUPPORTED);
        return;
    }
    std::forward<Use>(use)(*object);
}

// The device's registered object of the class, when its reader offered
// every report the class claims (also once the device has lost the reader:
// its calls then answer that the connection was lost, not that the reader
// lacks the feature).
template <typename R>
std::shared_ptr<R> supportedReport(HidSerialDevice &device)
{
    auto object = device.protocolHandler().requestHandler().reportPtr<R>();
    return object && device.offers(*object) ? object : nullptr;
}

// Queues one task on the device's worker that starts the request through
// the registered object of the class.
template <typename R, typename Start>
void queueRequest(HidSerialDevice &device, Answer reply, Start start)
{
    device.apiWorker().addTask([&device, reply = std::move(reply), start = std::move(start)]() mutable {
        answerOrFail(reply, [&] { withReport<R>(device, reply, [&](R &object) { start(object, reply); }); });
    });
}

// Where a feature writes a caller's output: the caller's own memory, or a
// record the registry handed out. A record of the registry is pinned for the
// whole operation and written under the registry's lock only while it is
// still listed, so a record freed during the operation is never written after
// its free, nor is a new record that could otherwise have taken its address;
// the caller's own memory stays valid while the caller waits.
//
// Threads: made on the caller's thread, written on any.
template <typename Record>
class RecordOutput {
public:
    RecordOutput(const LockedStorage<Record> &storage, Record *record)
        : m_pin(record != nullptr ? storage.pin(record) : PinnedRecord<Record>()), m_record(record)
    {
    }

    Record *get() const { return m_record; }

    // write(record) for a kind without backing, write(record, backing)
    // otherwise. False when the registry's record was freed meanwhile.
    template <typename Write>
    bool write(Write &&write) const
    {
        if (m_pin) {
            return m_pin.write(std::forward<Write>(write));
        }
        if constexpr (LockedStorage<Record>::kHasBacking) {
            // Records with backing come from the registry only.
            return false;
        } else {
            write(*m_record);
            return true;
        }
    }

private:
    PinnedRecord<Record> m_pin;
    Record *m_record;
};

} // namespace tevrix::device::library::detail::device::features
