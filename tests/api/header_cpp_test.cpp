// The public header on its own in a C++ translation unit.
#include "tevrixdevicelibrary.h"

#include <cstdint>
#include <type_traits>

#include "headerlayout.h"

namespace {

// Any 32-bit number a C caller stores in an enumeration field is a value
// C++ code may read.
template <typename E>
constexpr bool kUnsigned32 = std::is_same_v<std::underlying_type_t<E>, uint32_t>;
static_assert(kUnsigned32<tevrix_error_code> && kUnsigned32<tevrix_device_types> &&
              kUnsigned32<tevrix_device_state> && kUnsigned32<tevrix_device_slot_state> &&
              kUnsigned32<tevrix_device_readout_orientation> && kUnsigned32<tevrix_integration_time>);

static_assert(std::is_trivial_v<tevrix_device_t> && std::is_standard_layout_v<tevrix_ovra96_module_data_t>);

} // namespace
