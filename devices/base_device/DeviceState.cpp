/*
 * Turns a device state into text, with one overload per alternative; a missing message prints as
 * nothing.
 */
#include "base_device/DeviceState.h"

namespace Zelkor {

namespace {
struct Printer
{
    std::string operator()(const DSInitializing& s) const
    {
        // "{}" prints the shortest decimal that reads back exactly: 0, 50, 12.3.
        return fmt::format("DSInitializing(msg={}, progress={}%)", s.msg.value_or(""), s.progress * 100);
    }
    std::string operator()(const DSReady&) const { return "DSReady()"; }
    std::string operator()(const DSError& s) const { return fmt::format("DSError({})", s.message); }
};
}  // namespace

std::string ToString(const DeviceState& state)
{
    // std::visit throws std::bad_variant_access on a variant that lost its value, so that case
    // yields empty text first.
    if (state.valueless_by_exception())
        return "";
    return std::visit(Printer{}, state);
}

}  // namespace Zelkor
