#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "hid/report/guarded.h"

namespace tevrix::device::library::detail::device {

// A callback that answers exactly once, whichever way its device ends: the
// first call goes through, and when the last copy goes without one (carried
// by a task that the closing device dropped unrun) it is called with the
// answer given for that case, on the thread that let it go. Copies share the
// one answer.
template <typename... Args>
class AnswerOnce {
public:
    using Callback = std::function<void(Args...)>;

    static Callback wrap(Callback callback, std::type_identity_t<Args>... unanswered)
    {
        if (!callback) {
            return callback;
        }
        auto once = std::make_shared<AnswerOnce>(std::move(callback), std::move(unanswered)...);
        return [once](Args... args) { once->answer(std::move(args)...); };
    }

    AnswerOnce(Callback callback, Args... unanswered)
        : m_callback(std::move(callback)), m_unanswered(std::move(unanswered)...)
    {
    }
    AnswerOnce(const AnswerOnce &) = delete;
    AnswerOnce &operator=(const AnswerOnce &) = delete;
    ~AnswerOnce()
    {
        if (!m_answered.exchange(true)) {
            tvx::devices::tevrix::hid::guarded("The answer of a dropped task", [this] { std::apply(m_callback, std::move(m_unanswered)); });
        }
    }

    void answer(Args... args)
    {
        if (!m_answered.exchange(true)) {
            m_callback(std::move(args)...);
        }
    }

private:
    Callback m_callback;
    std::tuple<Args...> m_unanswered;
    std::atomic<bool> m_answered{false};
};

} // namespace tevrix::device::library::detail::device
