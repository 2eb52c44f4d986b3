/*
 * Renders an Error as text. A local overload set lets a single std::visit pick the text for
 * whichever of the three kinds the variant holds.
 */
#include "core/base/error.hpp"

namespace ombrel {

namespace {
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;
}  // namespace

std::string Error::to_string() const {
  return std::visit(Overloaded{
                        [](const Io& e) { return "io error: " + e.code.message(); },
                        [](const InvalidAddress& e) { return "invalid address: " + e.detail; },
                        [](const Message& e) { return e.text; },
                    },
                    kind_);
}

}  // namespace ombrel
