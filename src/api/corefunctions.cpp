/*
 * Fills one constant table with the addresses of the core's own exported functions and hands out a
 * pointer to it.
 */
#include "api/corefunctions.h"

#include "api/api.h"

namespace tevrix::device::library::detail {

namespace {

// Designated initialisers must follow the member order of CoreFunctions, so both expand the same
// lists in the same order.
constinit const CoreFunctions functions{
#define TVX_CORE_ENTRY(name, parameters, arguments) .name = &::name,
    TVX_C_FUNCTIONS(TVX_CORE_ENTRY)
#undef TVX_CORE_ENTRY
#define TVX_CORE_RECORD_ENTRIES(name, Type, accessor)                                                                 \
    .tevrix_create_##name = &::tevrix_create_##name, .tevrix_free_##name = &::tevrix_free_##name,
    TVX_RECORD_KINDS(TVX_CORE_RECORD_ENTRIES, TVX_CORE_RECORD_ENTRIES)
#undef TVX_CORE_RECORD_ENTRIES
    .hold = &Api::hold,
    .letGo = &Api::letGo,
};

} // namespace

} // namespace tevrix::device::library::detail

const tevrix::device::library::detail::CoreFunctions *tvx_core_functions()
{
    return &tevrix::device::library::detail::functions;
}
