#pragma once
// Qt cannot carry an exception out of a slot or an event handler. These wrappers report the
// error on standard error and end that handler only; the application goes on.

#include <exception>
#include <iostream>

namespace quarlo {

// Runs `body`; an error is printed as "<context> <message>".
template <class Body>
void run_guarded(const char* context, Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& error) {
    std::cerr << context << ' ' << error.what() << std::endl;
  } catch (...) {
    std::cerr << context << " unknown error" << std::endl;
  }
}

// A slot that runs `handler` with the signal's arguments under run_guarded.
template <class Handler>
auto guarded_slot(const char* context, Handler handler) {
  return [context, handler](auto&&... args) { run_guarded(context, [&] { handler(args...); }); };
}

}  // namespace quarlo
