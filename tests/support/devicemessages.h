#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "hid/report/report.h"

// Reports a virtual reader sends of its own accord: its log text, its
// diagnostics, data-field announcements, and the list of its procedures.
namespace tvx::test::device {

using tvx::devices::tevrix::hid::hid_report_t;

// The log text as 0x30 chunks (52 bytes each) with the given request_info.
std::vector<hid_report_t> logChunks(std::string_view text, uint16_t requestInfo = 0);

// A diagnostics message as 0x70 pieces of 50 bytes.
std::vector<hid_report_t> diagnosticsPieces(uint8_t level, std::string_view text, uint16_t requestInfo);

// A 0x222 announcement; unused entries carry 0xFFFF.
hid_report_t dataFieldsNotification(const std::vector<std::pair<uint16_t, uint32_t>> &entries);

// One 0x280 reply: a procedure's index and name, and the size of the list.
hid_report_t rpcEntry(uint16_t index, uint16_t count, std::string_view name);

} // namespace tvx::test::device
