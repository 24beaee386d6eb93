#include "python/common.hpp"

#include "util/log.hpp"

#include <pybind11/eval.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velk::python {

// ---- errors -------------------------------------------------------------------------

py::handle velk_error_type() {
  // Created with the interpreter lock held; the lock serialises first uses.
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewException("velk_voice.PyVelkError", PyExc_Exception, nullptr);
    if (!type) throw py::error_already_set();
  }
  return type;
}

py::handle internal_error_type() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc("velk_voice.InternalError",
                                     "An internal defect of velk_voice (not a VelkError).",
                                     PyExc_BaseException, nullptr);
    if (!type) throw py::error_already_set();
  }
  return type;
}

py::str py_text(std::string_view text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

py::object make_velk_error(const std::string& text) { return velk_error_type()(py_text(text)); }

void install_error_translators() {
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const VelkErrorException& e) {
      PyErr_SetObject(velk_error_type().ptr(), py_text(e.message).ptr());
    } catch (const py::builtin_exception&) {
      throw;  // pybind11's own TypeError/ValueError/... translations
    } catch (const py::error_already_set&) {
      throw;
    } catch (const StopAsync&) {
      PyErr_SetNone(PyExc_StopAsyncIteration);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      PyErr_SetObject(internal_error_type().ptr(), py_text(e.what()).ptr());
    }
  });
}

// ---- construction ----------------------------------------------------------------------

namespace {

// The class being constructed by a call of the class on this thread, if any.
thread_local PyTypeObject* t_constructing = nullptr;
ternaryfunc g_class_call = nullptr;
newfunc g_instance_new = nullptr;

PyObject* class_call(PyObject* type, PyObject* args, PyObject* kwargs) {
  PyTypeObject* outer = t_constructing;
  t_constructing = reinterpret_cast<PyTypeObject*>(type);
  PyObject* made = g_class_call(type, args, kwargs);
  t_constructing = outer;
  return made;
}

// An instance comes into being only through a call of its class, which runs its
// constructor and checks that it did; `Cls.__new__(Cls)` alone would leave it unbuilt.
PyObject* guarded_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (t_constructing != type) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances without calling the class", type->tp_name);
    return nullptr;
  }
  t_constructing = nullptr;
  return g_instance_new(type, args, kwargs);
}

}  // namespace

void seal_constructors() {
  py::detail::with_internals([](py::detail::internals& internals) {
    PyTypeObject* meta = internals.default_metaclass;
    if (!g_class_call) {
      g_class_call = meta->tp_call;
      meta->tp_call = class_call;
    }
    for (auto& entry : internals.registered_types_py) {
      PyTypeObject* type = entry.first;
      PyObject* module = PyDict_GetItemString(type->tp_dict, "__module__");
      if (!module || !PyUnicode_Check(module) || PyUnicode_CompareWithASCIIString(module, "velk_voice") != 0) continue;
      if (type->tp_new == guarded_new) continue;
      if (!g_instance_new) g_instance_new = type->tp_new;
      if (type->tp_new != g_instance_new) continue;
      type->tp_new = guarded_new;
    }
  });
}

// ---- enumerations --------------------------------------------------------------------

namespace {

struct EnumClass {
  py::object cls;
  std::map<std::int64_t, py::object> instances;
};

std::unordered_map<std::type_index, EnumClass>& enum_registry() {
  static auto* r = new std::unordered_map<std::type_index, EnumClass>();
  return *r;
}

}  // namespace

namespace {

// The class factory shared by every enumeration (written in Python: these
// operations are rare and this keeps the rules in one readable place).
constexpr const char* kEnumFactory = R"PY(
import operator as _operator

def _make_enum(name, variants):
    def _number(other):
        if isinstance(other, (str, bytes, bytearray)):
            return None
        try:
            return _operator.index(other)
        except TypeError:
            pass
        if hasattr(type(other), "__int__"):
            try:
                return int(other)
            except Exception:
                return None
        return None

    class _Enum:
        __slots__ = ("_name_", "_value_")

        def __new__(cls, *args, **kwargs):
            raise TypeError(f"cannot create '{name}' instances")

        def __setattr__(self, key, value):
            raise AttributeError(f"'{name}' values are read-only")

        def __repr__(self):
            return f"{name}.{self._name_}"

        __str__ = __repr__

        def __int__(self):
            return self._value_

        def __hash__(self):
            return hash(self._value_)

        def __eq__(self, other):
            if type(other) is type(self):
                return self._value_ == other._value_
            number = _number(other)
            if number is None:
                return NotImplemented
            return self._value_ == number

        def __ne__(self, other):
            result = self.__eq__(other)
            return result if result is NotImplemented else not result

        def __reduce__(self):
            return (getattr, (type(self), self._name_))

    _Enum.__name__ = name
    _Enum.__qualname__ = name
    _Enum.__module__ = "velk_voice"
    instances = {}
    for variant, value in variants:
        inst = instances.get(value)
        if inst is None:
            inst = object.__new__(_Enum)
            object.__setattr__(inst, "_name_", variant)
            object.__setattr__(inst, "_value_", value)
            instances[value] = inst
        type.__setattr__(_Enum, variant, inst)
    return _Enum, instances
)PY";

py::object enum_factory() {
  static PyObject* factory = nullptr;
  if (!factory) {
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    py::exec(kEnumFactory, ns);
    factory = ns["_make_enum"].ptr();
    Py_INCREF(factory);
  }
  return py::reinterpret_borrow<py::object>(factory);
}

}  // namespace

void define_enum_impl(py::module_& m, std::type_index type, const char* cls,
                      std::initializer_list<EnumVariant> variants) {
  auto& reg = enum_registry();
  auto it = reg.find(type);
  if (it == reg.end()) {
    py::list vs;
    for (const auto& v : variants) vs.append(py::make_tuple(v.name, v.value));
    py::tuple made = enum_factory()(cls, vs);
    EnumClass ec;
    ec.cls = made[0];
    for (auto item : made[1].cast<py::dict>()) {
      ec.instances.emplace(item.first.cast<std::int64_t>(), py::reinterpret_borrow<py::object>(item.second));
    }
    it = reg.emplace(type, std::move(ec)).first;
  }
  m.add_object(cls, it->second.cls);
}

py::object enum_instance_impl(std::type_index type, std::int64_t value) {
  auto& reg = enum_registry();
  auto it = reg.find(type);
  if (it == reg.end()) throw std::logic_error("enumeration class not registered");
  auto jt = it->second.instances.find(value);
  if (jt == it->second.instances.end()) throw std::logic_error("enumeration value out of range");
  return jt->second;
}

std::int64_t enum_value_impl(std::type_index type, py::handle obj, const char* what) {
  auto& reg = enum_registry();
  auto it = reg.find(type);
  if (it == reg.end()) throw std::logic_error("enumeration class not registered");
  if (py::isinstance(obj, it->second.cls)) return obj.attr("_value_").cast<std::int64_t>();
  throw py::type_error(std::string("argument '") + what + "' must be " +
                       py::str(it->second.cls.attr("__name__")).cast<std::string>());
}

// ---- the async bridge ------------------------------------------------------------------------

namespace {

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

std::atomic<std::uint64_t> g_wakeups{0};

// Names looked up on every delivery, made once (interpreter lock held).
struct Names {
  PyObject* set_result = PyUnicode_InternFromString("set_result");
  PyObject* set_exception = PyUnicode_InternFromString("set_exception");
  PyObject* done = PyUnicode_InternFromString("done");
  PyObject* create_future = PyUnicode_InternFromString("create_future");
};
const Names& names() {
  static const Names* n = new Names();
  return *n;
}

}  // namespace

// ---- the loop's signal -------------------------------------------------------------------------

LoopSignal::LoopSignal(PyObject* loop) : loop_(loop), fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

LoopSignal::~LoopSignal() { ::close(fd_); }

void LoopSignal::notify(std::weak_ptr<LoopSource> source) {
  bool write = false;
  {
    std::lock_guard lk(m_);
    ready_.push_back(std::move(source));
    write = !armed_;
    armed_ = true;
  }
  if (!write) return;
  g_wakeups.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t one = 1;
  // Only EAGAIN can fail here (the counter is full), and then the loop is woken already.
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void LoopSignal::drain() {
  // Read first: a notification after this read writes the descriptor again.
  std::uint64_t count = 0;
  [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);
  {
    std::lock_guard lk(m_);
    serving_.swap(ready_);
    armed_ = false;
  }
  for (auto& weak : serving_) {
    auto source = weak.lock();
    if (!source) continue;
    try {
      source->serve(loop_);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("velk_voice: delivering to the event loop");
    } catch (const std::exception& e) {
      PyErr_SetObject(internal_error_type().ptr(), py_text(e.what()).ptr());
      PyErr_WriteUnraisable(nullptr);
    }
  }
  serving_.clear();
}

namespace {

constexpr const char* kSignalCapsule = "velk_voice.loop_signal";

// The loop's reader callback: the signal travels as the function's `self` (a capsule).
PyObject* drain_signal(PyObject* self, PyObject*) {
  auto* signal = static_cast<std::shared_ptr<LoopSignal>*>(PyCapsule_GetPointer(self, kSignalCapsule));
  if (!signal) return nullptr;
  (*signal)->drain();
  Py_RETURN_NONE;
}

PyMethodDef g_drain_def = {"_velk_voice_wakeup", drain_signal, METH_NOARGS, nullptr};

// Watches the signal's descriptor on `loop`; the callback keeps the signal alive while the
// loop watches it.
void watch(py::handle loop, const std::shared_ptr<LoopSignal>& signal) {
  auto* holder = new std::shared_ptr<LoopSignal>(signal);
  PyObject* cap = PyCapsule_New(holder, kSignalCapsule, [](PyObject* c) {
    delete static_cast<std::shared_ptr<LoopSignal>*>(PyCapsule_GetPointer(c, kSignalCapsule));
  });
  if (!cap) {
    delete holder;
    throw py::error_already_set();
  }
  py::object fn = py::reinterpret_steal<py::object>(PyCFunction_New(&g_drain_def, cap));
  Py_DECREF(cap);
  if (!fn) throw py::error_already_set();
  loop.attr("add_reader")(signal->fd(), fn);
}

struct Operation;

// One per event loop: its signal, and the completions of executor work for it, delivered
// together on the loop thread after one wake-up.
class LoopDispatcher : public LoopSource, public std::enable_shared_from_this<LoopDispatcher> {
 public:
  struct Completion {
    std::shared_ptr<Operation> op;
    Delivery delivery;
    std::exception_ptr error;
  };

  // Called with the interpreter lock held, on the loop thread.
  static std::shared_ptr<LoopDispatcher> for_loop(py::handle loop);
  // The loop died: nothing it was to deliver is lost.
  ~LoopDispatcher() override { abandon(); }

  void post(Completion c);  // any thread, lock not held
  void serve(PyObject*) override;  // loop thread, lock held
  // Interpreter lock held: when the loop closed (or died) with a delivery still
  // scheduled, the completions it would have delivered are given back.
  void reap_if_closed();
  void abandon();
  bool has_scheduled() {
    std::lock_guard lk(m_);
    return scheduled_ && !pending_.empty();
  }

  std::shared_ptr<LoopSignal> signal;
  py::object loop_ref;  // weak reference to the loop

 private:
  std::vector<Completion> take_pending();  // and no delivery scheduled any more

  std::mutex m_;
  std::vector<Completion> pending_;
  bool scheduled_ = false;
};

struct Operation {
  // Python references: touched only with the interpreter lock held; cleared
  // by the future's done-callback, which runs in every path.
  py::object future;
  py::object context;
  std::shared_ptr<LoopDispatcher> dispatcher;
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
  asio::strand<asio::thread_pool::executor_type> strand;
  std::atomic<bool> cancelled{false};

  explicit Operation(asio::thread_pool& pool) : strand(asio::make_strand(pool)) {}
};

std::mutex g_dispatchers_mutex;
std::unordered_map<PyObject*, std::weak_ptr<LoopDispatcher>>& dispatchers() {
  static auto* d = new std::unordered_map<PyObject*, std::weak_ptr<LoopDispatcher>>();
  return *d;
}

std::shared_ptr<LoopDispatcher> LoopDispatcher::for_loop(py::handle loop) {
  // The dispatcher is kept alive by a capsule in `keep` until the loop dies (a weak
  // reference's callback removes both entries).
  static PyObject* keep = nullptr;  // dict: id(loop) -> (capsule, weakref)
  if (!keep) keep = PyDict_New();
  {
    std::lock_guard lk(g_dispatchers_mutex);
    auto it = dispatchers().find(loop.ptr());
    if (it != dispatchers().end()) {
      if (auto d = it->second.lock()) return d;
    }
  }
  auto d = std::make_shared<LoopDispatcher>();
  d->signal = std::make_shared<LoopSignal>(loop.ptr());
  watch(loop, d->signal);  // RuntimeError from a closed loop
  auto key = py::int_(reinterpret_cast<std::uintptr_t>(loop.ptr()));
  auto* holder = new std::shared_ptr<LoopDispatcher>(d);
  py::capsule cap(holder, [](void* p) { delete static_cast<std::shared_ptr<LoopDispatcher>*>(p); });
  PyObject* raw = loop.ptr();
  try {
    auto on_dead = py::cpp_function([raw, key](py::handle) {
      {
        std::lock_guard lk(g_dispatchers_mutex);
        dispatchers().erase(raw);
      }
      if (PyDict_DelItem(keep, key.ptr()) < 0) PyErr_Clear();
    });
    py::object ref = py::module_::import("weakref").attr("ref")(loop, on_dead);
    d->loop_ref = ref;
    PyDict_SetItem(keep, key.ptr(), py::make_tuple(cap, ref).ptr());
    std::lock_guard lk(g_dispatchers_mutex);
    dispatchers()[raw] = d;
  } catch (py::error_already_set&) {
    // A loop without weak references: this dispatcher serves one operation.
  }
  return d;
}

void deliver(const std::shared_ptr<Operation>& op, Delivery& d, std::exception_ptr error);

void LoopDispatcher::post(Completion c) {
  {
    std::lock_guard lk(m_);
    pending_.push_back(std::move(c));
    if (scheduled_) return;
    scheduled_ = true;
  }
  signal->notify(weak_from_this());
}

void LoopDispatcher::reap_if_closed() {
  {
    std::lock_guard lk(m_);
    if (!scheduled_ || pending_.empty()) return;
  }
  py::object loop = loop_ref ? loop_ref() : py::none();
  if (!loop.is_none() && !loop.attr("is_closed")().cast<bool>()) return;
  abandon();
}

std::vector<LoopDispatcher::Completion> LoopDispatcher::take_pending() {
  std::vector<Completion> batch;
  std::lock_guard lk(m_);
  batch.swap(pending_);
  scheduled_ = false;
  return batch;
}

void LoopDispatcher::abandon() {
  for (auto& item : take_pending()) {
    if (item.delivery.undo) item.delivery.undo();
  }
}

// Interpreter lock held: completions stranded on closed loops go back to their queues
// before a new operation (on another loop) starts waiting for them.
// Only other loops' dispatchers with a delivery pending are looked at (no allocation otherwise).
void reap_closed_loops(PyObject* current) {
  std::vector<std::shared_ptr<LoopDispatcher>> stranded;
  {
    std::lock_guard lk(g_dispatchers_mutex);
    for (auto& [loop, weak] : dispatchers()) {
      if (loop == current) continue;
      auto d = weak.lock();
      if (d && d->has_scheduled()) stranded.push_back(std::move(d));
    }
  }
  for (auto& d : stranded) d->reap_if_closed();
}

void LoopDispatcher::serve(PyObject*) {
  std::vector<Completion> batch = take_pending();
  // Each completion on its own: one that fails to deliver never holds back the others.
  for (auto& c : batch) {
    try {
      deliver(c.op, c.delivery, c.error);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("velk_voice: delivering an awaitable's result");
    } catch (const std::exception& e) {
      PyErr_SetObject(internal_error_type().ptr(), py_text(e.what()).ptr());
      PyErr_WriteUnraisable(nullptr);
    }
  }
}

// Loop thread, interpreter lock held.
void deliver(const std::shared_ptr<Operation>& op, Delivery& d, std::exception_ptr error) {
  if (!op->future || op->future.attr("cancelled")().cast<bool>()) {
    if (d.undo) d.undo();
    return;
  }
  py::object fut = op->future;
  py::object result;
  py::object exc;
  if (error) {
    exc = exception_object(error);
  } else {
    try {
      result = d.value ? d.value() : py::none();
    } catch (...) {
      exc = exception_object(std::current_exception());
    }
  }
  try {
    if (exc) {
      op->context.attr("run")(fut.attr("set_exception"), exc);
    } else {
      op->context.attr("run")(fut.attr("set_result"), result);
    }
  } catch (py::error_already_set& e) {
    // The future changed state meanwhile (InvalidStateError): report, don't crash the loop.
    e.discard_as_unraisable("velk_voice: delivering an awaitable's result");
  }
}

asio::thread_pool* g_executor = nullptr;
std::once_flag g_executor_once;

}  // namespace

std::shared_ptr<LoopSignal> loop_signal(py::handle loop) { return LoopDispatcher::for_loop(loop)->signal; }

py::object exception_object(std::exception_ptr error) {
  try {
    try {
      std::rethrow_exception(error);
    } catch (const VelkErrorException& e) {
      return make_velk_error(e.message);
    } catch (const StopAsync&) {
      auto exc = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(PyExc_StopAsyncIteration));
      if (!exc) throw py::error_already_set();
      return exc;
    } catch (py::error_already_set& e) {
      return e.value();
    } catch (const py::builtin_exception& e) {
      e.set_error();
      py::error_already_set err;
      return err.value();
    } catch (const std::exception& e) {
      return internal_error_type()(py_text(e.what()));
    } catch (...) {
      return internal_error_type()(py::str("unknown failure"));
    }
  } catch (py::error_already_set& e) {
    return e.value();  // building the error failed: that failure stands for it
  }
}

bool complete_future(PyObject* future, PyObject* result, PyObject* exception) {
  PyObject* r = exception ? PyObject_CallMethodOneArg(future, names().set_exception, exception)
                          : PyObject_CallMethodOneArg(future, names().set_result, result);
  if (r) {
    Py_DECREF(r);
    return true;
  }
  if (future_done(future)) {
    PyErr_Clear();  // (InvalidStateError: done meanwhile)
  } else {
    PyErr_WriteUnraisable(future);
  }
  return false;
}

bool future_done(PyObject* future) {
  // Keeps an error that is being handled (complete_future asks while one is set).
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* r = PyObject_CallMethodNoArgs(future, names().done);
  bool done = true;
  if (r) {
    done = r == Py_True;
    Py_DECREF(r);
  } else {
    PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
  return done;
}

py::object create_future(PyObject* loop) {
  PyObject* f = PyObject_CallMethodNoArgs(loop, names().create_future);
  if (!f) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(f);
}

asio::thread_pool& executor() {
  std::call_once(g_executor_once, [] {
    unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    g_executor = new asio::thread_pool(n);  // kept for the life of the process
  });
  return *g_executor;
}

std::uint64_t loop_wakeups() { return g_wakeups.load(); }

// ---- reads: the awaitable of one `__anext__` ------------------------------------------------

namespace {

// The awaitable returned by `__anext__`: its own iterator. When first stepped it takes the next
// item from its queue, and returns it at once when one is there (StopIteration carries it, no
// future is made); otherwise it waits on a future of the loop, which the queue completes, and
// steps through that future's own iterator. When the coroutine awaiting it is cancelled (or the
// awaitable is dropped) after the future got its item but before the coroutine received it, as
// asyncio.wait_for's time-outs can do, the item goes back in front of its queue: no item is lost
// or duplicated. It also answers the future's questions (cancel, done, result, ...), for callers
// that treat it as one.
struct ReadObject {
  PyObject_HEAD
  ReadState* state;
  PyObject* loop;
  PyObject* iter;             // the future's iterator, once waiting
  PyObject* cancelled_future; // stands for the read when it was cancelled before it started
  bool started;
  bool cancelled_early;
};

PyTypeObject g_read_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

PyObject* g_get_running_loop = nullptr;
PyObject* g_cancelled_error = nullptr;

// A C++ exception as the current Python error.
void set_python_error(std::exception_ptr error) {
  py::object exc = exception_object(error);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
}

void set_stop_iteration(PyObject* value) {
  if (PyTuple_Check(value) || PyExceptionInstance_Check(value)) {
    PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (!exc) return;
    PyErr_SetObject(PyExc_StopIteration, exc);
    Py_DECREF(exc);
  } else {
    PyErr_SetObject(PyExc_StopIteration, value);
  }
}

void read_give_back(ReadObject* self) {
  try {
    if (self->state) self->state->give_back();
  } catch (...) {
    set_python_error(std::current_exception());
    PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(self));
  }
}

// Starts the read with a future (for the future-like methods); the future, borrowed.
PyObject* read_future(ReadObject* self) {
  if (self->cancelled_early) {
    if (!self->cancelled_future) {
      try {
        py::object f = create_future(self->loop);
        f.attr("cancel")();
        self->cancelled_future = f.release().ptr();
      } catch (...) {
        set_python_error(std::current_exception());
        return nullptr;
      }
    }
    return self->cancelled_future;
  }
  if (!self->started) {
    self->started = true;
    try {
      py::object unused;
      self->state->start(self->loop, unused, true);
    } catch (...) {
      set_python_error(std::current_exception());
      return nullptr;
    }
  }
  PyObject* f = self->state->future();
  if (!f) PyErr_SetString(PyExc_RuntimeError, "the item of this __anext__() was already received");
  return f;
}

PyObject* read_step(ReadObject* self, PyObject* value) {
  if (!self->started) {
    self->started = true;
    if (self->cancelled_early) {
      PyErr_SetNone(g_cancelled_error);
      return nullptr;
    }
    py::object out;
    ReadState::Poll polled;
    try {
      polled = self->state->start(self->loop, out, false);
    } catch (...) {
      set_python_error(std::current_exception());
      return nullptr;
    }
    if (polled == ReadState::Poll::Item) {
      set_stop_iteration(out.ptr());
      return nullptr;
    }
    if (polled == ReadState::Poll::End) {
      PyErr_SetNone(PyExc_StopAsyncIteration);
      return nullptr;
    }
  }
  PyObject* fut = self->cancelled_early ? self->cancelled_future : self->state->future();
  if (!fut) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited __anext__()");
    return nullptr;
  }
  if (!self->iter) {
    auto* am = Py_TYPE(fut)->tp_as_async;
    self->iter = am && am->am_await ? am->am_await(fut) : PyObject_CallMethod(fut, "__await__", nullptr);
    if (!self->iter) return nullptr;
  }
  PyObject* r = (!value || value == Py_None) && Py_TYPE(self->iter)->tp_iternext
                    ? Py_TYPE(self->iter)->tp_iternext(self->iter)
                    : PyObject_CallMethod(self->iter, "send", "O", value ? value : Py_None);
  // StopIteration carries the result to the coroutine: the item is received.
  if (!r && PyErr_ExceptionMatches(PyExc_StopIteration) && !self->cancelled_early) self->state->received();
  return r;
}

PyObject* read_iternext(PyObject* self) { return read_step(reinterpret_cast<ReadObject*>(self), nullptr); }

PyObject* read_await(PyObject* self) {
  Py_INCREF(self);
  return self;
}

PyObject* read_send(PyObject* self, PyObject* value) { return read_step(reinterpret_cast<ReadObject*>(self), value); }

PyObject* read_throw(PyObject* op, PyObject* args) {
  auto* self = reinterpret_cast<ReadObject*>(op);
  read_give_back(self);  // the coroutine will not receive the item
  if (self->iter) {
    PyObject* thrower = PyObject_GetAttrString(self->iter, "throw");
    if (!thrower) return nullptr;
    PyObject* r = PyObject_Call(thrower, args, nullptr);
    Py_DECREF(thrower);
    return r;
  }
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &tb)) return nullptr;
  if (PyExceptionInstance_Check(type)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type)), type);
  } else if (PyExceptionClass_Check(type)) {
    if (value && value != Py_None) PyErr_SetObject(type, value);
    else PyErr_SetNone(type);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
  }
  return nullptr;
}

PyObject* read_close(PyObject* op, PyObject*) {
  auto* self = reinterpret_cast<ReadObject*>(op);
  read_give_back(self);
  if (self->iter) {
    PyObject* r = PyObject_CallMethod(self->iter, "close", nullptr);
    if (!r) return nullptr;
    Py_DECREF(r);
  }
  Py_RETURN_NONE;
}

PyObject* read_cancel(PyObject* op, PyObject* args, PyObject* kwargs) {
  auto* self = reinterpret_cast<ReadObject*>(op);
  PyObject* fut = self->cancelled_early ? self->cancelled_future : (self->started ? self->state->future() : nullptr);
  if (fut) {
    PyObject* cancel = PyObject_GetAttrString(fut, "cancel");
    if (!cancel) return nullptr;
    PyObject* r = PyObject_Call(cancel, args, kwargs);
    Py_DECREF(cancel);
    return r;
  }
  if (self->started) Py_RETURN_FALSE;  // its item was received already
  self->cancelled_early = true;
  Py_RETURN_TRUE;
}

PyObject* read_cancelled(PyObject* op, PyObject*) {
  auto* self = reinterpret_cast<ReadObject*>(op);
  if (self->cancelled_early) Py_RETURN_TRUE;
  PyObject* fut = self->started ? self->state->future() : nullptr;
  if (fut) return PyObject_CallMethod(fut, "cancelled", nullptr);
  Py_RETURN_FALSE;
}

PyObject* read_done(PyObject* op, PyObject*) {
  auto* self = reinterpret_cast<ReadObject*>(op);
  if (self->cancelled_early) Py_RETURN_TRUE;
  if (!self->started) Py_RETURN_FALSE;
  PyObject* fut = self->state->future();
  if (fut) return PyObject_CallMethod(fut, "done", nullptr);
  Py_RETURN_TRUE;
}

PyObject* read_add_done_callback(PyObject* op, PyObject* args, PyObject* kwargs) {
  PyObject* fut = read_future(reinterpret_cast<ReadObject*>(op));
  if (!fut) return nullptr;
  PyObject* add = PyObject_GetAttrString(fut, "add_done_callback");
  if (!add) return nullptr;
  PyObject* r = PyObject_Call(add, args, kwargs);
  Py_DECREF(add);
  return r;
}

// Taking the result by hand receives the item.
PyObject* read_result(PyObject* op, PyObject*) {
  auto* self = reinterpret_cast<ReadObject*>(op);
  PyObject* fut = read_future(self);
  if (!fut) return nullptr;
  PyObject* r = PyObject_CallMethod(fut, "result", nullptr);
  if (r && !self->cancelled_early) self->state->received();
  return r;
}

void read_dealloc(PyObject* op) {
  auto* self = reinterpret_cast<ReadObject*>(op);
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  try {
    delete self->state;  // dropped without receiving a delivered item: the item goes back
  } catch (...) {
  }
  self->state = nullptr;
  Py_XDECREF(self->iter);
  Py_XDECREF(self->cancelled_future);
  Py_XDECREF(self->loop);
  PyErr_Restore(type, value, tb);
  Py_TYPE(op)->tp_free(op);
}

PyMethodDef g_read_methods[] = {
    {"send", read_send, METH_O, nullptr},
    {"throw", read_throw, METH_VARARGS, nullptr},
    {"close", read_close, METH_NOARGS, nullptr},
    {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_cancel)), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"cancelled", read_cancelled, METH_NOARGS, nullptr},
    {"done", read_done, METH_NOARGS, nullptr},
    {"add_done_callback", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_add_done_callback)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"result", read_result, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods g_read_async = {read_await, nullptr, nullptr, nullptr};

}  // namespace

void register_bridge_types(py::module_&) {
  g_read_type.tp_name = "velk_voice._Read";
  g_read_type.tp_basicsize = sizeof(ReadObject);
  g_read_type.tp_flags = Py_TPFLAGS_DEFAULT;
  g_read_type.tp_dealloc = read_dealloc;
  g_read_type.tp_as_async = &g_read_async;
  g_read_type.tp_iter = PyObject_SelfIter;
  g_read_type.tp_iternext = read_iternext;
  g_read_type.tp_methods = g_read_methods;
  g_read_type.tp_new = nullptr;  // made only by the module
  if (PyType_Ready(&g_read_type) < 0) throw py::error_already_set();
}

py::object make_read(std::unique_ptr<ReadState> state) {
  if (!g_get_running_loop) {
    py::object asyncio = py::module_::import("asyncio");
    g_get_running_loop = py::object(asyncio.attr("get_running_loop")).release().ptr();
    g_cancelled_error = py::object(asyncio.attr("CancelledError")).release().ptr();
  }
  PyObject* loop = PyObject_CallNoArgs(g_get_running_loop);  // RuntimeError when no loop runs
  if (!loop) throw py::error_already_set();
  auto* self = PyObject_New(ReadObject, &g_read_type);
  if (!self) {
    Py_DECREF(loop);
    throw py::error_already_set();
  }
  self->state = state.release();
  self->loop = loop;
  self->iter = nullptr;
  self->cancelled_future = nullptr;
  self->started = false;
  self->cancelled_early = false;
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

py::object make_awaitable(Work work);

namespace {

std::shared_ptr<Operation> start_operation(Work work) {
  // 1. the running loop (RuntimeError propagates when there is none)
  py::object asyncio = py::module_::import("asyncio");
  py::object loop = asyncio.attr("get_running_loop")();
  // 2. the caller's context
  py::object context = py::module_::import("contextvars").attr("copy_context")();
  // 3. the future and its cancellation hook
  py::object future = loop.attr("create_future")();
  reap_closed_loops(loop.ptr());
  auto op = std::make_shared<Operation>(executor());
  op->future = future;
  op->context = context;
  op->dispatcher = LoopDispatcher::for_loop(loop);
  future.attr("add_done_callback")(py::cpp_function([op](py::handle fut) {
    bool was_cancelled = fut.attr("cancelled")().cast<bool>();
    op->future = py::object();
    op->context = py::object();
    if (was_cancelled && !op->cancelled.exchange(true)) {
      auto sig = op->signal;
      asio::post(op->strand, [sig] { sig->emit(asio::cancellation_type::all); });
    }
  }));
  // 4. the work, on the shared executor
  asio::co_spawn(op->strand, std::move(work),
                 asio::bind_cancellation_slot(op->signal->slot(),
                                              [op](std::exception_ptr e, Delivery d) mutable {
                                                if (op->cancelled.load()) {
                                                  if (!e && d.undo) d.undo();
                                                  return;
                                                }
                                                auto disp = op->dispatcher;
                                                disp->post({std::move(op), std::move(d), e});
                                              }));
  return op;
}

}  // namespace

py::object make_awaitable(Work work) { return start_operation(std::move(work))->future; }

// ---- log pump ------------------------------------------------------------------------------------

namespace {
std::atomic<bool> g_pump_stop{false};
}

void start_log_pump(py::module_& m) {
  py::object logging = py::module_::import("logging");
  // A library never prints on its own: without a handler of the host's, records stop here.
  logging.attr("getLogger")("velk_voice").attr("addHandler")(logging.attr("NullHandler")());
  if (!py::hasattr(logging, "TRACE")) logging.attr("addLevelName")(5, "TRACE");

  auto pump = py::cpp_function([]() {
    py::object logging = py::module_::import("logging");
    py::object get_logger = logging.attr("getLogger");
    py::object root = get_logger("velk_voice");
    for (;;) {
      // Follow the host's configuration: only levels Python would emit are recorded.
      int effective = root.attr("getEffectiveLevel")().cast<int>();
      log::Level lvl = effective <= 5    ? log::Level::Trace
                       : effective <= 10 ? log::Level::Debug
                       : effective <= 20 ? log::Level::Info
                       : effective <= 30 ? log::Level::Warning
                                         : log::Level::Error;
      log::set_level(lvl);
      std::vector<log::Record> records;
      {
        py::gil_scoped_release nogil;
        records = log::take(std::chrono::milliseconds(250));
      }
      if (g_pump_stop.load() || interpreter_finalizing()) return;
      for (auto& r : records) {
        try {
          get_logger(r.logger).attr("log")(static_cast<int>(r.level), py_text(r.message));
        } catch (py::error_already_set& e) {
          e.discard_as_unraisable("velk_voice log forwarding");
        }
      }
    }
  });
  py::object threading = py::module_::import("threading");
  py::object t = threading.attr("Thread")(py::arg("target") = pump, py::arg("name") = "velk_voice log",
                                          py::arg("daemon") = true);
  t.attr("start")();
  // Stop the forwarder before the interpreter tears down its threads, so it
  // never has to take the lock of a finalizing interpreter.
  py::module_::import("atexit").attr("register")(py::cpp_function([t]() {
    g_pump_stop.store(true);
    log::wake();
    t.attr("join")(1.0);
  }));
}

}  // namespace velk::python
