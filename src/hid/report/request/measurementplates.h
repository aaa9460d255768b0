#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "hid/report/report.h"

namespace tvx::devices::tevrix::hid::report::request {

// Every measurement page carries one row of twelve well values.
inline constexpr std::size_t kValuesPerPage = 12;
using PageValues = std::array<float, kValuesPerPage>;

// A page number is one byte, so no sequence can address more than 256 pages;
// this also bounds what a misbehaving device can make the caches hold.
inline constexpr std::size_t kMaxPagesPerSequence = 256;

inline PageValues readPageValues(const hid_report_t &report, std::size_t offset)
{
    PageValues values{};
    for (std::size_t i = 0; i < kValuesPerPage; ++i) {
        values[i] = readFloatLe(report, offset + i * sizeof(float));
    }
    return values;
}

// Sets bit (i mod 8) of byte offset + i / 8 for every selected well i.
template <std::size_t N>
void writeWellMask(hid_report_t &report, std::size_t offset, const std::array<bool, N> &wells)
{
    std::array<uint8_t, (N + 7) / 8> mask{};
    for (std::size_t i = 0; i < N; ++i) {
        if (wells[i]) {
            mask[i / 8] = static_cast<uint8_t>(mask[i / 8] | (1U << (i % 8)));
        }
    }
    writeBytes(report, offset, mask);
}

template <std::size_t N>
using Plate = std::array<float, N>;

// Plates filled by page number: the page selects plate and row, so a page
// lands in the same wells whenever it arrives.
template <std::size_t N>
class PagedPlates {
public:
    static_assert(N % kValuesPerPage == 0);
    static constexpr std::size_t kPagesPerPlate = N / kValuesPerPage;

    // False, and nothing stored, for a page no sequence can carry.
    bool place(std::size_t page, const PageValues &values)
    {
        if (page >= kMaxPagesPerSequence) {
            return false;
        }
        const std::size_t plate = page / kPagesPerPlate;
        const std::size_t row = page % kPagesPerPlate;
        if (m_plates.size() <= plate) {
            m_plates.resize(plate + 1, Plate<N>{});
        }
        std::copy(values.begin(), values.end(), m_plates[plate].begin() + static_cast<std::ptrdiff_t>(row * kValuesPerPage));
        return true;
    }

    const std::vector<Plate<N>> &plates() const { return m_plates; }
    std::vector<Plate<N>> take() { return std::exchange(m_plates, {}); }
    void clear() { m_plates.clear(); }
    void reserve(std::size_t plates) { m_plates.reserve(plates); }

private:
    std::vector<Plate<N>> m_plates;
};

// Plates filled by arrival: each page takes the next row of the last plate,
// and a full plate is followed by a fresh zero-filled one.
template <std::size_t N>
class RowPlates {
public:
    static_assert(N % kValuesPerPage == 0);
    static constexpr std::size_t kRowsPerPlate = N / kValuesPerPage;
    static constexpr std::size_t kMaxPlates = kMaxPagesPerSequence / kRowsPerPlate;

    // False, and nothing stored, once more rows came than a sequence can hold.
    bool append(const PageValues &values)
    {
        if (m_plates.empty() || m_rows >= kRowsPerPlate) {
            if (m_plates.size() >= kMaxPlates) {
                return false;
            }
            m_plates.emplace_back(Plate<N>{});
            m_rows = 0;
        }
        std::copy(values.begin(), values.end(),
                  m_plates.back().begin() + static_cast<std::ptrdiff_t>(m_rows * kValuesPerPage));
        ++m_rows;
        return true;
    }

    const std::vector<Plate<N>> &plates() const { return m_plates; }
    uint16_t rows() const { return m_rows; }
    void clear()
    {
        m_plates.clear();
        m_rows = 0;
    }

private:
    std::vector<Plate<N>> m_plates;
    uint16_t m_rows = 0;
};

} // namespace tvx::devices::tevrix::hid::report::request
