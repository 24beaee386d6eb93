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

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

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
//
// Results reach the event loop in one hop. A producer on any thread (the pool's network thread,
// the shared executor) puts what is ready where the loop will find it and writes the loop's
// eventfd, once per batch, without the interpreter lock; the loop watches that descriptor with
// `loop.add_reader` and, on its own thread, serves every source that became ready: it completes
// the futures of waiting readers directly. A read that finds an item already queued takes it at
// once, without a future.

// Something the loop thread serves after a wake-up (interpreter lock held, on that thread).
class LoopSource {
 public:
  virtual ~LoopSource() = default;
  virtual void serve(PyObject* loop) = 0;
};

// One per event loop (common.cpp): the eventfd the loop watches and the sources waiting to be
// served. `notify` is called on any thread and never touches Python.
class LoopSignal {
 public:
  explicit LoopSignal(PyObject* loop);
  ~LoopSignal();
  LoopSignal(const LoopSignal&) = delete;
  LoopSignal& operator=(const LoopSignal&) = delete;

  int fd() const { return fd_; }
  PyObject* loop() const { return loop_; }  // identity only: no reference is held
  // Asks the loop to serve `source`; writes the eventfd only when no wake-up is pending.
  void notify(std::weak_ptr<LoopSource> source);
  // Loop thread, lock held: serves every source notified so far.
  void drain();

 private:
  PyObject* const loop_;
  const int fd_;
  std::mutex m_;
  std::vector<std::weak_ptr<LoopSource>> ready_;
  std::vector<std::weak_ptr<LoopSource>> serving_;  // loop thread only
  bool armed_ = false;                               // eventfd written, not yet drained
};

// Loop thread, lock held: the signal of `loop` (created, and watched with loop.add_reader, on
// first use; RuntimeError from the loop when it cannot watch descriptors or is closed).
std::shared_ptr<LoopSignal> loop_signal(py::handle loop);

// What finished work on the executor hands back to the event loop.
struct Delivery {
  // Runs on the loop thread with the interpreter lock held and yields the
  // future's result. It may throw VelkErrorException, py::error_already_set or
  // StopAsync to complete the future with an exception instead.
  std::function<py::object()> value;
  // Runs (without the interpreter lock, on any thread) when the result could
  // not be delivered because the future had been cancelled; puts back what
  // the work took.
  std::function<void()> undo;
};

// Thrown by Delivery::value to end an async iterator (StopAsyncIteration).
struct StopAsync {};

using Work = std::function<asio::awaitable<Delivery>()>;

// Creates an asyncio Future on the running loop (RuntimeError when none runs),
// starts `work` on the shared executor and returns the Future. Cancelling the
// Future cancels the work at its next suspension point.
py::object make_awaitable(Work work);

// Loop thread, lock held: the Python error (VelkError, InternalError, ...) for a C++ exception.
py::object exception_object(std::exception_ptr error);
// Loop thread, lock held: completes `future` (set_result / set_exception); false when it was
// already done (the Python error is cleared).
bool complete_future(PyObject* future, PyObject* result, PyObject* exception);
// Whether `future` is done; a failing check counts as done.
bool future_done(PyObject* future);
// A new pending future of `loop`.
py::object create_future(PyObject* loop);

// One `__anext__` of an async iterator, as its queue serves it (loop thread, lock held).
class ReadState {
 public:
  enum class Poll { Item, End, Wait };
  virtual ~ReadState() = default;
  // Takes the next item (Item: `out` set) or the end (End); otherwise the read waits (Wait):
  // `future()` is then a pending future of `loop` that the queue completes. With `want_future`
  // an Item or End also comes as a completed future (Wait is returned). Conversion errors throw.
  virtual Poll start(PyObject* loop, py::object& out, bool want_future) = 0;
  virtual PyObject* future() const = 0;
  // The awaiting coroutine received the future's result.
  virtual void received() = 0;
  // The coroutine will not receive it (cancelled, or the read was dropped): the read stops
  // waiting and an item already set as the future's result goes back in front of the queue.
  virtual void give_back() = 0;
};

// The awaitable of one `__anext__` over `state`, for the running loop (RuntimeError when none
// runs). Its item is taken when it is first awaited: an awaitable created and dropped, or
// cancelled before it is awaited, takes nothing.
py::object make_read(std::unique_ptr<ReadState> state);

// A multi-producer queue read by async iterators on event loops. Producers push on any
// thread without the interpreter lock; readers take items on their loop's thread only, so
// that an item leaves the queue only when a loop that runs takes it (a closed loop never
// strands one). Waiting readers are served in order, per loop.
template <class T>
class LoopQueue final : public LoopSource, public std::enable_shared_from_this<LoopQueue<T>> {
 public:
  using Convert = py::object (*)(const T&);

  // One waiting read (loop thread, lock held, for every field).
  struct Waiter {
    PyObject* future = nullptr;  // owned
    Convert convert = nullptr;
    std::optional<T> delivered;  // the future's result until the coroutine receives it
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() {
      // Always dropped on a loop thread; never touch the reference count elsewhere.
      if (future && PyGILState_Check()) Py_DECREF(future);
    }
  };
  enum class Take { Item, End, Wait };

  static std::shared_ptr<LoopQueue> create() { return std::shared_ptr<LoopQueue>(new LoopQueue); }

  // Appends an item; false (dropping it) once the queue is closed.
  bool push(T item) {
    std::unique_lock lk(m_);
    if (closed_) return false;
    items_.push_back(std::move(item));
    wake(lk);
    return true;
  }

  // Appends an item, first dropping the oldest waiting items so that at most `limit` (at
  // least 1) wait. Returns how many were dropped; a closed queue drops `item` and returns 0.
  std::size_t push_dropping_oldest(T item, std::size_t limit) {
    std::unique_lock lk(m_);
    if (closed_) return 0;
    std::size_t dropped = 0;
    while (!items_.empty() && items_.size() >= std::max<std::size_t>(limit, 1)) {
      items_.pop_front();
      ++dropped;
    }
    items_.push_back(std::move(item));
    wake(lk);
    return dropped;
  }

  // Ends the queue: readers get the remaining items, then the end.
  void close() {
    std::unique_lock lk(m_);
    closed_ = true;
    wake(lk);
  }

  bool closed() const {
    std::lock_guard lk(m_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lk(m_);
    return items_.size();
  }

  // ---- loop thread, interpreter lock held ----

  // Takes the next item when no earlier reader of `loop` waits for it; End when the queue is
  // closed and empty; otherwise Wait, registering `waiter` when one is given.
  Take take(PyObject* loop, std::optional<T>& out, const std::shared_ptr<Waiter>& waiter = nullptr,
            const std::shared_ptr<LoopSignal>& signal = nullptr) {
    std::unique_lock lk(m_);
    Readers* mine = readers_of(loop);
    if (!mine || mine->waiting.empty()) {
      if (!items_.empty()) {
        out.emplace(std::move(items_.front()));
        items_.pop_front();
        return Take::Item;
      }
      if (closed_) return Take::End;
    }
    if (!waiter) return Take::Wait;
    if (!mine) mine = &loops_.emplace_back(Readers{loop, signal, {}, false});
    mine->waiting.push_back(waiter);
    wake(lk);
    return Take::Wait;
  }

  // Stops `waiter` waiting (if it still does).
  void forget(PyObject* loop, const std::shared_ptr<Waiter>& waiter) {
    std::shared_ptr<LoopSignal> keep;  // released after the lock
    std::lock_guard lk(m_);
    Readers* mine = readers_of(loop);
    if (!mine) return;
    std::erase(mine->waiting, waiter);
    if (mine->waiting.empty()) keep = drop_readers(mine);
  }

  // Puts an item that was taken but never reached its reader back in front.
  void restore_front(T item) {
    std::unique_lock lk(m_);
    items_.push_front(std::move(item));
    wake(lk);
  }

  void serve(PyObject* loop) override {
    std::vector<std::shared_ptr<Waiter>> waiting;
    {
      std::lock_guard lk(m_);
      Readers* mine = readers_of(loop);
      if (!mine) return;
      mine->notified = false;
      waiting.assign(mine->waiting.begin(), mine->waiting.end());
    }
    // Readers cancelled meanwhile leave first (a Python call: the queue's lock is not held).
    std::vector<std::shared_ptr<Waiter>> gone;
    for (auto& w : waiting)
      if (future_done(w->future)) gone.push_back(w);
    std::vector<std::pair<std::shared_ptr<Waiter>, std::optional<T>>> ready;
    std::shared_ptr<LoopSignal> keep;
    {
      std::lock_guard lk(m_);
      Readers* mine = readers_of(loop);
      if (!mine) return;
      for (auto& w : gone) std::erase(mine->waiting, w);
      while (!mine->waiting.empty()) {
        if (!items_.empty()) {
          ready.emplace_back(std::move(mine->waiting.front()), std::move(items_.front()));
          items_.pop_front();
        } else if (closed_) {
          ready.emplace_back(std::move(mine->waiting.front()), std::nullopt);
        } else {
          break;
        }
        mine->waiting.pop_front();
      }
      if (mine->waiting.empty()) keep = drop_readers(mine);
    }
    for (auto& [w, item] : ready) deliver(*w, std::move(item));
  }

 private:
  struct Readers {
    PyObject* loop;  // identity: its waiting futures keep it alive
    std::shared_ptr<LoopSignal> signal;
    std::deque<std::shared_ptr<Waiter>> waiting;
    bool notified = false;  // a serve of this loop is pending
  };

  LoopQueue() = default;

  Readers* readers_of(PyObject* loop) {
    for (auto& r : loops_)
      if (r.loop == loop) return &r;
    return nullptr;
  }
  std::shared_ptr<LoopSignal> drop_readers(Readers* r) {
    auto signal = std::move(r->signal);
    loops_.erase(loops_.begin() + (r - loops_.data()));
    return signal;
  }

  // Asks every loop with waiting readers that can now be served to serve them (once until it
  // does); the notifications are sent after the lock is released.
  void wake(std::unique_lock<std::mutex>& lk) {
    std::shared_ptr<LoopSignal> first;
    std::vector<std::shared_ptr<LoopSignal>> more;
    if (!items_.empty() || closed_) {
      for (auto& r : loops_) {
        if (r.waiting.empty() || r.notified) continue;
        r.notified = true;
        if (!first) first = r.signal;
        else more.push_back(r.signal);
      }
    }
    lk.unlock();
    if (!first) return;
    first->notify(this->weak_from_this());
    for (auto& s : more) s->notify(this->weak_from_this());
  }

  // Loop thread: completes a served reader's future with `item` (nullopt: the end).
  void deliver(Waiter& w, std::optional<T> item) {
    try {
      if (!item) {
        py::object end = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(PyExc_StopAsyncIteration));
        if (!end) throw py::error_already_set();
        complete_future(w.future, nullptr, end.ptr());
        return;
      }
      py::object value;
      try {
        value = w.convert(*item);
      } catch (...) {
        // An item that cannot be converted ends this read with the error; it is not kept.
        py::object exc = exception_object(std::current_exception());
        complete_future(w.future, nullptr, exc.ptr());
        return;
      }
      w.delivered = std::move(item);
      if (!complete_future(w.future, value.ptr(), nullptr)) {
        // Done meanwhile (cancelled while the item was converted): the item goes back.
        restore_front(std::move(*w.delivered));
        w.delivered.reset();
      }
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("velk_voice: delivering an item");
    }
  }

  mutable std::mutex m_;
  std::deque<T> items_;
  std::vector<Readers> loops_;  // readers waiting, per loop (rarely more than one)
  bool closed_ = false;
};

// The ReadState of one `__anext__` over a LoopQueue.
template <class T>
class QueueRead final : public ReadState {
 public:
  using Queue = LoopQueue<T>;
  QueueRead(std::shared_ptr<Queue> q, typename Queue::Convert convert) : q_(std::move(q)), convert_(convert) {}
  ~QueueRead() override { give_back(); }

  Poll start(PyObject* loop, py::object& out, bool want_future) override {
    loop_ = loop;
    std::optional<T> item;
    auto taken = q_->take(loop, item);
    if (taken == Queue::Take::Wait) {
      auto w = std::make_shared<typename Queue::Waiter>();
      w->convert = convert_;
      w->future = create_future(loop).release().ptr();
      auto signal = loop_signal(py::handle(loop));
      waiter_ = w;
      taken = q_->take(loop, item, w, signal);
      if (taken == Queue::Take::Wait) return Poll::Wait;
      // An item arrived meanwhile: nothing was registered.
      if (!want_future) waiter_.reset();
    }
    if (!want_future) {
      if (taken == Queue::Take::End) return Poll::End;
      out = convert_(*item);
      return Poll::Item;
    }
    if (!waiter_) {
      waiter_ = std::make_shared<typename Queue::Waiter>();
      waiter_->future = create_future(loop).release().ptr();
    }
    if (taken == Queue::Take::End) {
      py::object end = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(PyExc_StopAsyncIteration));
      if (!end) throw py::error_already_set();
      complete_future(waiter_->future, nullptr, end.ptr());
      return Poll::Wait;
    }
    py::object value;
    try {
      value = convert_(*item);
    } catch (...) {
      py::object exc = exception_object(std::current_exception());
      complete_future(waiter_->future, nullptr, exc.ptr());
      return Poll::Wait;
    }
    waiter_->delivered = std::move(item);
    complete_future(waiter_->future, value.ptr(), nullptr);
    return Poll::Wait;
  }

  PyObject* future() const override { return waiter_ ? waiter_->future : nullptr; }

  void received() override {
    if (waiter_) waiter_->delivered.reset();
  }

  void give_back() override {
    if (!waiter_) return;
    q_->forget(loop_, waiter_);
    if (waiter_->delivered) {
      q_->restore_front(std::move(*waiter_->delivered));
      waiter_->delivered.reset();
    }
  }

 private:
  std::shared_ptr<Queue> q_;
  typename Queue::Convert convert_;
  PyObject* loop_ = nullptr;  // identity only
  std::shared_ptr<typename Queue::Waiter> waiter_;
};

// `__anext__` over a LoopQueue: the next item, made a Python object by `convert` (a function
// without captures) on the loop thread. The end of the queue ends the iteration.
template <class T, class Convert>
py::object queue_anext(const std::shared_ptr<LoopQueue<T>>& queue, Convert convert) {
  typename LoopQueue<T>::Convert fn = convert;
  return make_read(std::make_unique<QueueRead<T>>(queue, fn));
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
