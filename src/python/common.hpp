// Shared machinery of the Python layer: the module's exception types, error
// conversion, the enumeration convention and the
// bridge that turns background work into asyncio awaitables.
#pragma once

#include <pybind11/pybind11.h>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "python/values.hpp"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>

namespace velk::python {

namespace py = pybind11;

// ---- errors -------------------------------------------------------------------

// Thrown anywhere in the Python layer to raise a VelkError with this text.
struct VelkErrorException : std::exception {
  explicit VelkErrorException(std::string m) : message(std::move(m)) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;
};

[[noreturn]] inline void throw_velk(std::string text) { throw VelkErrorException(std::move(text)); }

// Any error value with a display text (to_string(e) or e.message()) becomes a VelkError.
template <class E>
[[noreturn]] void to_py_err(const E& e) {
  throw_velk(to_string(e));
}

// The process-wide exception classes (created once, on first use).
py::handle velk_error_type();      // velk_voice.PyVelkError(Exception)
py::handle internal_error_type();  // velk_voice.InternalError(BaseException)

// `text` as a str; bytes that are not UTF-8 are escaped (\\xNN), so this never fails on them.
py::str py_text(std::string_view text);

// A Python exception instance carrying `text`.
py::object make_velk_error(const std::string& text);

// Installs the translators of VelkErrorException and of unexpected C++ exceptions.
void install_error_translators();

// Makes every class of the module constructible only by calling it (which runs and checks its
// constructor): `Cls.__new__(Cls)` raises TypeError. Called once, after every class is defined.
void seal_constructors();

// ---- enumerations -----------------------------------------------------------------

struct EnumVariant {
  const char* name;
  std::int64_t value;
};

// Defines an enumeration class: one shared instance per variant as class
// attributes, a repr "Class.Variant", int(), equality with instances of the
// same class or with integers, hashing, no ordering and no constructor.
void define_enum_impl(py::module_& m, std::type_index type, const char* cls,
                      std::initializer_list<EnumVariant> variants);
py::object enum_instance_impl(std::type_index type, std::int64_t value);
std::int64_t enum_value_impl(std::type_index type, py::handle obj, const char* what);

template <class E>
void define_enum(py::module_& m, const char* cls, std::initializer_list<EnumVariant> variants) {
  define_enum_impl(m, typeid(E), cls, variants);
}
// The shared Python instance for a C++ enumerator.
template <class E>
py::object enum_to_py(E v) {
  return enum_instance_impl(typeid(E), static_cast<std::int64_t>(v));
}
// The C++ enumerator for an instance of the class (TypeError otherwise).
template <class E>
E enum_from_py(py::handle obj, const char* what = "value") {
  return static_cast<E>(enum_value_impl(typeid(E), obj, what));
}

// ---- JSON values: python/values.hpp -------------------------------------------------

// ---- the async bridge --------------------------------------------------------------

// What finished work hands back to the event loop.
struct Delivery {
  // Runs on the loop thread with the interpreter lock held and yields the
  // future's result. It may throw VelkErrorException, py::error_already_set or
  // StopAsync to complete the future with an exception instead.
  std::function<py::object()> value;
  // Runs (without the interpreter lock, on any thread) when the result could
  // not be delivered because the future had been cancelled; puts back what
  // the work took.
  std::function<void()> undo;
  // Items of async iterators only (make_item_awaitable): runs on the loop thread with the
  // interpreter lock held when the result was set but never reached the awaiting coroutine
  // (it was cancelled in the same turn of the loop, or the awaitable was dropped unawaited);
  // puts the item back in front of its queue.
  std::function<void()> restore;
};

// Thrown by Delivery::value to end an async iterator (StopAsyncIteration).
struct StopAsync {};

using Work = std::function<asio::awaitable<Delivery>()>;

// Creates an asyncio Future on the running loop (RuntimeError when none runs),
// starts `work` on the shared executor and returns the Future. Cancelling the
// Future cancels the work at its next suspension point.
py::object make_awaitable(Work work);

// As make_awaitable, for one item of an async iterator (`__anext__`): returns an awaitable
// over the Future that gives the item back (Delivery::restore) when the coroutine awaiting
// it is cancelled after the item was set as the Future's result but before the coroutine
// received it, as asyncio.wait_for's time-outs can do; so no item is lost or duplicated.
py::object make_item_awaitable(Work work);

// `__anext__` over an AsyncQueue: the next item, leased until the loop thread delivers it
// (commit), given back when the Future was cancelled first (push_front) or when the
// coroutine never received it (restore_front); `convert` makes it a Python object on the
// loop thread. The end of the queue ends the iteration.
template <class Queue, class Convert>
py::object queue_anext(const std::shared_ptr<Queue>& queue, Convert convert) {
  return make_item_awaitable([q = queue, convert]() -> asio::awaitable<Delivery> {
    auto item = co_await q->async_pop_leased(asio::use_awaitable);
    if (!item) co_return Delivery{[]() -> py::object { throw StopAsync{}; }, {}, {}};
    auto shared = std::make_shared<std::decay_t<decltype(*item)>>(std::move(*item));
    co_return Delivery{[q, shared, convert]() -> py::object {
                         q->commit();
                         return convert(*shared);
                       },
                       [q, shared] { q->push_front(std::move(*shared)); },
                       [q, shared] { q->restore_front(std::move(*shared)); }};
  });
}

// Registers the bridge's own (unpublished) types; called once at module creation.
void register_bridge_types(py::module_& m);

// The shared multi-threaded executor behind every awaitable (created on first use).
asio::thread_pool& executor();

// Number of loop wake-ups posted by the bridge (for tests of coalescing).
std::uint64_t loop_wakeups();

// Starts the Python thread that forwards library log records to `logging`.
void start_log_pump(py::module_& m);

}  // namespace velk::python
