#include "python/common.hpp"

#include "util/log.hpp"

#include <pybind11/eval.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <atomic>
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

struct Operation;

// One per event loop: completions that finished on the executor are batched
// here and delivered by a single loop callback, so a burst of ready results
// costs one wake-up of the loop.
class LoopDispatcher : public std::enable_shared_from_this<LoopDispatcher> {
 public:
  struct Completion {
    std::shared_ptr<Operation> op;
    Delivery delivery;
    std::exception_ptr error;
  };

  // Called with the interpreter lock held, on the loop thread.
  static std::shared_ptr<LoopDispatcher> for_loop(py::handle loop);
  // The loop died: nothing it was to deliver is lost.
  ~LoopDispatcher() { abandon(); }

  void post(Completion c);   // any thread, lock not held
  void drain();              // loop thread, lock held
  // Interpreter lock held: when the loop closed (or died) with a drain still
  // scheduled, the completions it would have delivered are given back.
  void reap_if_closed();
  void abandon();
  bool has_scheduled() {
    std::lock_guard lk(m_);
    return scheduled_ && !pending_.empty();
  }

  py::object call_soon_threadsafe;  // bound method of the loop
  py::object drain_callback;
  py::object loop_ref;  // weak reference to the loop

 private:
  std::vector<Completion> take_pending();  // and no drain scheduled any more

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
  // Set with the result of an item awaitable (interpreter lock held); taken when the item
  // reaches its coroutine, run when it does not.
  std::function<void()> restore;

  explicit Operation(asio::thread_pool& pool) : strand(asio::make_strand(pool)) {}
};

std::mutex g_dispatchers_mutex;
std::unordered_map<PyObject*, std::weak_ptr<LoopDispatcher>>& dispatchers() {
  static auto* d = new std::unordered_map<PyObject*, std::weak_ptr<LoopDispatcher>>();
  return *d;
}

std::shared_ptr<LoopDispatcher> LoopDispatcher::for_loop(py::handle loop) {
  // The dispatcher is kept alive by an attribute-free strong reference held in
  // a capsule attached to a weakref callback of the loop; when the loop dies the
  // entry is removed.
  static PyObject* keep = nullptr;  // dict: id(loop) -> capsule
  if (!keep) keep = PyDict_New();
  auto key = py::int_(reinterpret_cast<std::uintptr_t>(loop.ptr()));
  {
    std::lock_guard lk(g_dispatchers_mutex);
    auto it = dispatchers().find(loop.ptr());
    if (it != dispatchers().end()) {
      if (auto d = it->second.lock()) return d;
    }
  }
  auto d = std::make_shared<LoopDispatcher>();
  d->call_soon_threadsafe = loop.attr("call_soon_threadsafe");
  std::weak_ptr<LoopDispatcher> weak = d;
  d->drain_callback = py::cpp_function([weak]() {
    if (auto self = weak.lock()) self->drain();
  });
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
  if (interpreter_finalizing()) return;
  py::gil_scoped_acquire gil;
  g_wakeups.fetch_add(1, std::memory_order_relaxed);
  try {
    call_soon_threadsafe(drain_callback);
  } catch (py::error_already_set&) {
    // The loop is closed: nothing can be delivered any more; put items back.
    abandon();
  }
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
// Only other loops' dispatchers with a drain pending are looked at (no allocation otherwise).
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

void LoopDispatcher::drain() {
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
  try {
    try {
      if (error) std::rethrow_exception(error);
      result = d.value ? d.value() : py::none();
    } catch (const VelkErrorException& e) {
      exc = make_velk_error(e.message);
    } catch (const StopAsync&) {
      exc = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(PyExc_StopAsyncIteration));
    } catch (py::error_already_set& e) {
      exc = e.value();
    } catch (const py::builtin_exception& e) {
      e.set_error();
      py::error_already_set err;
      exc = err.value();
    } catch (const std::exception& e) {
      exc = internal_error_type()(py_text(e.what()));
    } catch (...) {
      exc = internal_error_type()(py::str("unknown failure"));
    }
  } catch (py::error_already_set& e) {
    exc = e.value();  // building the error failed: that failure completes the future instead
  }
  try {
    if (exc) {
      op->context.attr("run")(fut.attr("set_exception"), exc);
    } else {
      op->context.attr("run")(fut.attr("set_result"), result);
      if (d.restore) op->restore = std::move(d.restore);
    }
  } catch (py::error_already_set& e) {
    // The future changed state meanwhile (InvalidStateError): report, don't crash the loop.
    e.discard_as_unraisable("velk_voice: delivering an awaitable's result");
  }
}

asio::thread_pool* g_executor = nullptr;
std::once_flag g_executor_once;

}  // namespace

asio::thread_pool& executor() {
  std::call_once(g_executor_once, [] {
    unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    g_executor = new asio::thread_pool(n);  // kept for the life of the process
  });
  return *g_executor;
}

std::uint64_t loop_wakeups() { return g_wakeups.load(); }

namespace {

std::shared_ptr<Operation> start_operation(Work work);

// The awaitable of one async-iterator item: drives the Future's own iterator and, when
// the awaiting coroutine is cancelled (or the awaitable dropped) after the Future got
// its item, gives the item back to the queue.
class ItemAwaitable {
 public:
  explicit ItemAwaitable(std::shared_ptr<Operation> op, py::object future)
      : op_(std::move(op)), future_(std::move(future)) {}
  ItemAwaitable(const ItemAwaitable&) = delete;
  ItemAwaitable& operator=(const ItemAwaitable&) = delete;
  ~ItemAwaitable() {
    // Dropped without receiving a delivered item: the item goes back.
    give_back();
  }

  py::object next() { return step([&] { return iter().attr("__next__")(); }); }
  py::object send(py::object value) { return step([&] { return iter().attr("send")(value); }); }
  py::object throw_(py::args args) {
    give_back();  // the coroutine will not receive the item
    return iter().attr("throw")(*args);
  }
  void close() {
    give_back();
    if (iter_) iter_.attr("close")();
  }
  // The Future's own state, for callers that treat the awaitable as one.
  py::object cancel() { return future_.attr("cancel")(); }
  py::object done() { return future_.attr("done")(); }
  py::object cancelled() { return future_.attr("cancelled")(); }
  py::object add_done_callback(py::args args, py::kwargs kwargs) {
    return future_.attr("add_done_callback")(*args, **kwargs);
  }
  // Taking the result by hand receives the item.
  py::object result() {
    py::object value = future_.attr("result")();
    if (op_) op_->restore = nullptr;
    return value;
  }

 private:
  py::object& iter() {
    if (!iter_) iter_ = future_.attr("__await__")();
    return iter_;
  }
  template <class F>
  py::object step(F&& f) {
    try {
      return f();
    } catch (py::error_already_set& e) {
      // StopIteration carries the result to the coroutine: the item is received.
      if (e.matches(PyExc_StopIteration)) op_->restore = nullptr;
      throw;
    }
  }
  void give_back() {
    if (!op_ || !op_->restore) return;
    auto restore = std::move(op_->restore);
    op_->restore = nullptr;
    restore();
  }

  std::shared_ptr<Operation> op_;
  py::object future_;
  py::object iter_;
};

}  // namespace

void register_bridge_types(py::module_& m) {
  auto cls = py::class_<ItemAwaitable>(m, "_ItemAwaitable")
      .def("__await__", [](py::object self) { return self; })
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &ItemAwaitable::next)
      .def("send", &ItemAwaitable::send)
      .def("throw", &ItemAwaitable::throw_)
      .def("close", &ItemAwaitable::close)
      .def("cancel", &ItemAwaitable::cancel)
      .def("done", &ItemAwaitable::done)
      .def("cancelled", &ItemAwaitable::cancelled)
      .def("add_done_callback", &ItemAwaitable::add_done_callback)
      .def("result", &ItemAwaitable::result);
  // The module does not publish the type; a reference held for the life of the process
  // keeps it registered with the binding layer.
  new py::object(cls);
  py::delattr(m, "_ItemAwaitable");
}

py::object make_item_awaitable(Work work) {
  auto op = start_operation(std::move(work));
  py::object future = op->future;
  return py::cast(new ItemAwaitable(std::move(op), std::move(future)), py::return_value_policy::take_ownership);
}

py::object make_awaitable(Work work) { return start_operation(std::move(work))->future; }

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
