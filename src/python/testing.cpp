// Test-only hooks, compiled into test builds of the module (VELK_TESTS=ON) and
// published as `velk_voice._testing`. They exercise the async bridge and the
// conversions without a network.
#ifdef VELK_TEST_HOOKS

#include "python/bindings.hpp"
#include "crypto/utils.hpp"
#include "python/common.hpp"
#include "util/async_queue.hpp"
#include "util/log.hpp"
#include "vad/vad.hpp"

#include <asio/use_awaitable.hpp>
#include <pybind11/stl.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace velk::python {

namespace {

using IntQueue = AsyncQueue<std::int64_t>;

// An async iterator over a queue of integers, read like the room streams.
struct TestQueue {
  std::shared_ptr<IntQueue> q = IntQueue::create();

  py::object anext() {
    return queue_anext(q, [](std::int64_t v) -> py::object { return py::int_(v); });
  }
};

}  // namespace

void register_testing(py::module_& m) {
  auto t = m.def_submodule("_testing", "test-only hooks");
  py::class_<TestQueue>(t, "Queue")
      .def(py::init<>())
      .def("push", [](TestQueue& s, std::int64_t v) { return s.q->push(v); }, py::arg("value"))
      .def("push_many",
           [](TestQueue& s, const std::vector<std::int64_t>& vs) {
             py::gil_scoped_release nogil;
             for (auto v : vs) s.q->push(v);
           },
           py::arg("values"))
      // A producer thread outside Python (like the pool's runtime thread) pushes `count` items, one
      // every `interval_us`, each its push time on the monotonic clock in nanoseconds, then closes.
      .def("push_timed_from_thread",
           [](TestQueue& s, int count, int interval_us) {
             std::thread([q = s.q, count, interval_us] {
               for (int i = 0; i < count; ++i) {
                 std::this_thread::sleep_for(std::chrono::microseconds(interval_us));
                 q->push(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
               }
               q->close();
             }).detach();
           },
           py::arg("count"), py::arg("interval_us"))
      .def("close", [](TestQueue& s) { s.q->close(); })
      .def("__len__", [](TestQueue& s) { return s.q->size(); })
      .def("__aiter__", [](py::object self) { return self; })
      .def("__anext__", &TestQueue::anext);
  t.def("fail_velk", [](std::string text) {
    return make_awaitable([text]() -> asio::awaitable<Delivery> {
      throw VelkErrorException(text);
      co_return Delivery{};
    });
  });
  t.def("fail_internal", [](std::string text) {
    return make_awaitable([text]() -> asio::awaitable<Delivery> {
      throw std::runtime_error(text);
      co_return Delivery{};
    });
  });
  t.def("raise_internal", [](std::string text) { throw std::runtime_error(text); });
  t.def("raise_velk", [](std::string text) { throw_velk(text); });
  t.def("internal_error_type", [] { return py::reinterpret_borrow<py::object>(internal_error_type()); });
  t.def("loop_wakeups", &loop_wakeups);
  t.def("fail_random_draws", [](int n) { crypto::fail_next_random_draws(n); }, py::arg("count"));
  t.def("json_roundtrip", [](py::handle obj) { return from_json(to_json(obj)); });
  t.def("json_dump", [](py::handle obj) { return to_json(obj).dump(); });
  // Speech probability per 480 samples (48000 Hz mono, 16-bit range) from a
  // fresh detector with the "default" (trained) or the "reference" (RNNoise) model.
  t.def(
      "vad_probabilities",
      [](const std::vector<float>& samples, const std::string& model) {
        std::shared_ptr<const vad::RnnModel> m;
        if (model == "default") m = vad::default_model();
        else if (model == "reference") m = vad::reference_model();
        else throw py::value_error("unknown voice activity model: " + model);
        auto state = vad::VadState::with_model(std::move(m));
        std::vector<float> out;
        for (std::size_t off = 0; off + vad::kFrameSize <= samples.size(); off += vad::kFrameSize)
          out.push_back(state.process_frame(samples.data() + off, vad::kFrameSize));
        return out;
      },
      py::arg("samples"), py::arg("model") = "default");
  t.def("log", [](std::string component, int level, std::string text) {
    auto logger = log::get(component);
    switch (level) {
      case 5: logger->trace(text); break;
      case 10: logger->debug(text); break;
      case 20: logger->info(text); break;
      case 30: logger->warn(text); break;
      default: logger->error(text); break;
    }
  });
  register_vi_testing(t);
}

}  // namespace velk::python

#endif
