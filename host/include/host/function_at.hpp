#pragma once
// A symbol found in a loaded library, as the function it is. POSIX lets a symbol's address be a
// function's; the copy says so without a cast C++ frowns on.
#include <cstring>

namespace host {

template <typename Function>
Function function_at(void* symbol) {
  Function function = nullptr;
  static_assert(sizeof function == sizeof symbol);
  std::memcpy(&function, &symbol, sizeof function);
  return function;
}

}  // namespace host
