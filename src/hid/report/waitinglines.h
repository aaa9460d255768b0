#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

// The lines the default log printer keeps while they wait for stdout, held so
// that the printer's owner takes and gives them up without allocating or
// waiting for a lock (see logging.cpp).

namespace tvx::devices::tevrix::hid {

// A line that waits for stdout. The note that counts dropped lines waits as
// one too, in the place of the first line it counts; it holds the start of
// its line, and the count goes in as it is placed.
struct WaitingLine {
    std::string text;
    bool droppedNote = false;
    WaitingLine *next = nullptr;
};

// Waiting lines in order, owned: takes and gives up lines without
// allocating.
//
// Threads: one at a time, the printer's owner; nothing guards it.
class LineQueue {
public:
    LineQueue() = default;
    ~LineQueue()
    {
        while (!empty()) {
            static_cast<void>(popFront());
        }
    }
    LineQueue(LineQueue &&other) noexcept
        : m_head(std::exchange(other.m_head, nullptr)), m_tail(std::exchange(other.m_tail, nullptr))
    {
    }
    LineQueue &operator=(LineQueue &&) = delete;
    LineQueue(const LineQueue &) = delete;
    LineQueue &operator=(const LineQueue &) = delete;

    bool empty() const { return m_head == nullptr; }
    WaitingLine &front() const { return *m_head; }

    void pushBack(std::unique_ptr<WaitingLine> line)
    {
        WaitingLine *const added = line.release();
        added->next = nullptr;
        (m_tail != nullptr ? m_tail->next : m_head) = added;
        m_tail = added;
    }
    std::unique_ptr<WaitingLine> popFront()
    {
        std::unique_ptr<WaitingLine> line(m_head);
        m_head = m_head->next;
        if (m_head == nullptr) {
            m_tail = nullptr;
        }
        return line;
    }
    void append(LineQueue &&other)
    {
        if (other.empty()) {
            return;
        }
        (m_tail != nullptr ? m_tail->next : m_head) = std::exchange(other.m_head, nullptr);
        m_tail = std::exchange(other.m_tail, nullptr);
    }
    std::size_t bytes() const
    {
        std::size_t total = 0;
        for (const WaitingLine *line = m_head; line != nullptr; line = line->next) {
            total += line->text.size();
        }
        return total;
    }
    std::uint64_t count() const
    {
        std::uint64_t lines = 0;
        for (const WaitingLine *line = m_head; line != nullptr; line = line->next) {
            lines += line->droppedNote ? 0 : 1;
        }
        return lines;
    }

private:
    WaitingLine *m_head = nullptr;
    WaitingLine *m_tail = nullptr;
};

// Where threads that log hand their lines over to the owner: a lock-free
// stack, which the owner empties at once.
//
// Threads: any thread pushes; the owner takes all.
class LineInbox {
public:
    void push(std::unique_ptr<WaitingLine> line) noexcept
    {
        WaitingLine *const added = line.release();
        added->next = m_top.load(std::memory_order_relaxed);
        while (!m_top.compare_exchange_weak(added->next, added, std::memory_order_seq_cst,
                                            std::memory_order_relaxed)) {
        }
    }
    // The lines handed over, in the order they came.
    LineQueue takeAll() noexcept
    {
        WaitingLine *top = m_top.exchange(nullptr, std::memory_order_seq_cst);
        WaitingLine *inOrder = nullptr;
        while (top != nullptr) {
            WaitingLine *const next = top->next;
            top->next = inOrder;
            inOrder = top;
            top = next;
        }
        LineQueue queue;
        while (inOrder != nullptr) {
            WaitingLine *const next = inOrder->next;
            queue.pushBack(std::unique_ptr<WaitingLine>(inOrder));
            inOrder = next;
        }
        return queue;
    }
    bool empty() const noexcept { return m_top.load(std::memory_order_seq_cst) == nullptr; }
    // In a child of fork: what the parent's threads handed over stays theirs.
    void forget() noexcept { m_top.store(nullptr, std::memory_order_relaxed); }

private:
    std::atomic<WaitingLine *> m_top{nullptr};
};

} // namespace tvx::devices::tevrix::hid
