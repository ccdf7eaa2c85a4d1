#pragma once
// The overload set of several callables, for std::visit over a variant:
//
//     std::visit(Overloaded{[](const A& a) { ... }, [](const B& b) { ... }}, value);

namespace Zelkor {

template <class... Ts>
struct Overloaded : Ts...
{
    using Ts::operator()...;
};

}  // namespace Zelkor
