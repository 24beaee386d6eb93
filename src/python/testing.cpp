// Test-only hooks, compiled into test builds of the module (VELK_TESTS=ON) and
// published as `velk_voice._testing`. They exercise the async bridge and the
// conversions without a network.
#ifdef VELK_TEST_HOOKS

#include "python/bindings.hpp"
#include "crypto/utils.hpp"
#include "python/common.hpp"
#include "python/rooms.hpp"
#include "util/async_queue.hpp"
#include "util/log.hpp"
#include "vad/vad.hpp"

#include <asio/use_awaitable.hpp>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace velk::python {

namespace {

using IntQueue = LoopQueue<std::int64_t>;

// An async iterator over a queue of integers, read like the room streams.
struct TestQueue {
  std::shared_ptr<IntQueue> q = IntQueue::create();

  py::object anext() {
    return queue_anext(q, [](const std::int64_t& v) -> py::object { return py::int_(v); });
  }
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How far a consumer got: a producer keeps at most a window of items ahead of it.
struct Pacer {
  std::atomic<std::int64_t> consumed{0};
  void wait_room(std::int64_t produced, std::int64_t window) const {
    while (produced - consumed.load(std::memory_order_acquire) >= window)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
};

// Hands items to an asyncio.Queue the plain way, from a thread outside Python: take the
// interpreter lock, then `loop.call_soon_threadsafe(queue.put_nowait, item)`.
struct PlainHandOff {
  py::object call_soon_threadsafe;
  py::object put_nowait;
  void put(py::handle item) const { call_soon_threadsafe(put_nowait, item); }
  // Lock held: drops the references, so that the producer thread ends without needing the lock.
  void release() {
    call_soon_threadsafe = py::object();
    put_nowait = py::object();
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
      // A producer thread outside Python pushes 0, 1, ... count - 1 in bursts of `burst`, pausing
      // `pause_us` between bursts, then closes.
      .def("push_range_from_thread",
           [](TestQueue& s, int count, int burst, int pause_us) {
             std::thread([q = s.q, count, burst, pause_us] {
               for (int i = 0; i < count; ++i) {
                 q->push(i);
                 if ((i + 1) % burst == 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
               }
               q->close();
             }).detach();
           },
           py::arg("count"), py::arg("burst"), py::arg("pause_us"))
      .def("close", [](TestQueue& s) { s.q->close(); })
      .def("__len__", [](TestQueue& s) { return s.q->size(); })
      .def("__aiter__", [](py::object self) { return self; })
      .def("__anext__", &TestQueue::anext);
  py::class_<Pacer, std::shared_ptr<Pacer>>(t, "Pacer")
      .def(py::init<>())
      .def("consumed", [](Pacer& p, std::int64_t n) { p.consumed.store(n, std::memory_order_release); });
  // Wake-up latency, ours against the plain hand-off, measured alike: one producer thread outside
  // Python stamps each item (monotonic clock, ns) before it takes any lock, then hands it over,
  // alternating `chunk` items to `queue` and `chunk` items to the asyncio.Queue behind
  // `call_soon_threadsafe`/`put_nowait`, one every `interval_us`. Both end with their end marker
  // (the queue closes; None is put).
  t.def(
      "race_wakeups",
      [](TestQueue& s, py::object call_soon_threadsafe, py::object put_nowait, int count, int chunk,
         int interval_us) {
        auto plain = std::make_shared<PlainHandOff>(PlainHandOff{std::move(call_soon_threadsafe), std::move(put_nowait)});
        std::thread([q = s.q, plain, count, chunk, interval_us] {
          for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(interval_us));
            const std::int64_t stamp = now_ns();
            if ((i / chunk) % 2 == 0) {
              q->push(stamp);
            } else {
              py::gil_scoped_acquire gil;
              plain->put(py::int_(stamp));
            }
          }
          q->close();
          py::gil_scoped_acquire gil;
          plain->put(py::none());
          plain->release();
        }).detach();
      },
      py::arg("queue"), py::arg("call_soon_threadsafe"), py::arg("put_nowait"), py::arg("count"),
      py::arg("chunk"), py::arg("interval_us"));
  // Datagram bursts from a thread outside Python, as the network thread delivers them: `count`
  // voice-sized datagrams (`size` bytes) in bursts of `burst`, never more than `window` ahead of
  // what the consumer reported to `pacer`. Into a VelkDatagramStream (ours) when
  // `call_soon_threadsafe` is None, else as bytes into the asyncio.Queue behind it (the plain
  // hand-off: the lock taken once per burst, one call_soon_threadsafe per datagram); None ends.
  t.def(
      "datagram_bursts",
      [](std::shared_ptr<Pacer> pacer, int count, int burst, int window, int size, py::object call_soon_threadsafe,
         py::object put_nowait) -> py::object {
        std::shared_ptr<PlainHandOff> plain;
        std::shared_ptr<DatagramQueue> q;
        if (!call_soon_threadsafe.is_none())
          plain = std::make_shared<PlainHandOff>(PlainHandOff{std::move(call_soon_threadsafe), std::move(put_nowait)});
        else
          q = DatagramQueue::create();
        std::thread([q, plain, pacer, count, burst, window, size] {
          std::vector<std::uint8_t> payload(static_cast<std::size_t>(size), 0x5a);
          for (int i = 0; i < count;) {
            const int n = std::min(burst, count - i);
            pacer->wait_room(i + n, window);
            if (q) {
              for (int k = 0; k < n; ++k)
                q->push(DatagramItem{0, 7, 1, 1, transport::Bytes::copy(payload.data(), payload.size())});
            } else {
              py::gil_scoped_acquire gil;
              for (int k = 0; k < n; ++k)
                plain->put(py::bytes(reinterpret_cast<const char*>(payload.data()), payload.size()));
            }
            i += n;
          }
          if (q) {
            q->close();
          } else {
            py::gil_scoped_acquire gil;
            plain->put(py::none());
            plain->release();
          }
        }).detach();
        if (q) return py::cast(DatagramStream{q});
        return py::none();
      },
      py::arg("pacer"), py::arg("count"), py::arg("burst"), py::arg("window"), py::arg("size") = 68,
      py::arg("call_soon_threadsafe") = py::none(), py::arg("put_nowait") = py::none());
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
