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

// Compilers without class template argument deduction for aggregates need the guide.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace Zelkor
