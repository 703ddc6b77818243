#pragma once
// A structural scan of a pipeline event's JSON text that finds the raw text of each member and
// of each component of the pipeline without building a value for any of them. The relay uses it
// to recognise components whose text has not changed since the kernel's last event.
//
// The scan only answers for bodies it fully understands: an object whose keys at the levels it
// walks (the event, its "successful" pipeline, the pipeline's "graph") are plain (no escapes, no
// control characters) and unique, with "graph" an object whose "components" is an array of
// objects. For anything else it answers "not handled" and the caller reads the body the usual
// way, so the outcome for unusual bodies (errors included) stays the host's and the models'.
// The texts it hands out are not validated as JSON values; the caller parses them (or compares
// them with texts it parsed before).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::native {

// A padded copy of a request body: the scanner may read a little past the end of its input.
class EventText {
 public:
  explicit EventText(std::string_view text);
  ~EventText();
  EventText(const EventText&) = delete;
  EventText& operator=(const EventText&) = delete;

  std::string_view view() const noexcept { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_;
};

enum class JsonKind { kObject, kArray, kString, kNumber, kBool, kNull };

struct Member {
  std::string_view key;    // the key's text between its quotes (plain: no escapes)
  std::string_view value;  // the value's raw text
  JsonKind kind;
};

struct EventScan {
  std::vector<Member> event;          // members of the event object, in order
  int successful = -1;                // index in `event` of "successful", when it is an object
  std::vector<Member> pipeline;       // members of the "successful" object (empty unless found)
  int graph = -1;                     // index in `pipeline` of "graph", when it is an object
  std::vector<Member> graph_members;  // members of the "graph" object
  int components = -1;                // index in `graph_members` of "components"
  std::vector<std::string_view> component_texts;  // raw text of each element of "components"
};

// Scans `text` (the whole body). Returns false when the body is not one the scan handles (see
// above; also text that is not JSON, not UTF-8, or anything after the event object).
bool scan_event(const EventText& text, EventScan& out);

}  // namespace quillo::native
