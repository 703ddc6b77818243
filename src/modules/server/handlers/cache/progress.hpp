#pragma once
// What the cache export and import share: the progress events they send to the kernel's WebSocket
// connections while a packing or unpacking thread runs, and the pause between two polls of it.

#include <chrono>
#include <thread>
#include <utility>

#include "quillo/binding/binding.hpp"

namespace quillo::modules::cache {

namespace py = pybind11;

// The events of one transfer: {"procedure": procedure, "msg": {"status": ..., "progress": ...}},
// sent through the handler class's `transmit` to the connections bound to the kernel. One map,
// changed in place and sent whole at each step.
class ProgressEvents {
 public:
  ProgressEvents(py::handle handler, py::object kernel_id, const char* procedure)
      : transmit_(py::type::of(handler).attr("transmit")), kernel_id_(std::move(kernel_id)) {
    msg_["status"] = "invalid";
    msg_["progress"] = 0;
    data_["procedure"] = procedure;
    data_["msg"] = msg_;
  }

  // Sends the event as it stands ("invalid" at 0 before the first change).
  void send() { transmit_(kernel_id_, data_); }

  // Sets the status and the progress, then sends the event.
  template <typename Progress>
  void send(const char* status, Progress&& progress) {
    msg_["status"] = status;
    msg_["progress"] = std::forward<Progress>(progress);
    send();
  }

 private:
  py::object transmit_;
  py::object kernel_id_;
  py::dict msg_;
  py::dict data_;
};

// The pause between two polls of a running thread.
inline constexpr std::chrono::milliseconds kPollPause{250};

// The pause, waited on the handler's own thread with the interpreter lock released so that the
// thread gets on meanwhile.
inline void pause_between_polls() {
  py::gil_scoped_release release;
  std::this_thread::sleep_for(kPollPause);
}

}  // namespace quillo::modules::cache
