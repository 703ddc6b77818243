#include "quillo/native/event_scan.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstring>

namespace quillo::native {
namespace {

namespace od = simdjson::ondemand;

constexpr std::size_t kMaxMembers = 64;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The one parser of the process: the relay runs on the server's event-loop thread only. Kept on
// the heap for the life of the process.
od::parser& parser() {
  static od::parser* instance = new od::parser();
  return *instance;
}

// A key the scan can compare as it is: no escape (the same name could be written another way)
// and no control character (which JSON text may not hold unescaped).
bool plain_key(std::string_view key) {
  return std::none_of(key.begin(), key.end(),
                      [](char c) { return c == '\\' || static_cast<unsigned char>(c) < 0x20; });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The raw text and kind of a value, without descending into it.
bool raw_value(od::value value, std::string_view& text, JsonKind& kind) {
  od::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return false;
  switch (type) {
    case od::json_type::object: {
      od::object object;
      if (value.get_object().get(object) != simdjson::SUCCESS) return false;
      kind = JsonKind::kObject;
      if (object.raw_json().get(text) != simdjson::SUCCESS) return false;
      text = trim(text);
      return true;
    }
    case od::json_type::array: {
      od::array array;
      if (value.get_array().get(array) != simdjson::SUCCESS) return false;
      kind = JsonKind::kArray;
      if (array.raw_json().get(text) != simdjson::SUCCESS) return false;
      text = trim(text);
      return true;
    }
    case od::json_type::string:
      kind = JsonKind::kString;
      break;
    case od::json_type::number:
      kind = JsonKind::kNumber;
      break;
    case od::json_type::boolean:
      kind = JsonKind::kBool;
      break;
    case od::json_type::null:
      kind = JsonKind::kNull;
      break;
  }
  text = trim(value.raw_json_token());
  return true;
}

// Walks the members of `object`; `descend(key, value, member)` may take the value apart itself
// (returning true when it did, with `member.value` set) instead of skipping it.
template <typename Descend>
bool members(od::object object, std::vector<Member>& out, Descend descend) {
  for (auto field : object) {
    od::raw_json_string raw_key;
    if (field.key().get(raw_key) != simdjson::SUCCESS) return false;
    // The raw key starts after its opening quote; the scan has already found its closing one.
    const char* begin = reinterpret_cast<const char*>(raw_key.raw());
    const char* end = std::strchr(begin, '"');
    // A key holding a backslash is refused below, so the first quote is the closing one.
    if (end == nullptr) return false;
    std::string_view key(begin, static_cast<std::size_t>(end - begin));
    if (!plain_key(key)) return false;
    // Events have a handful of keys; many more is not an event this scan is for.
    if (out.size() >= kMaxMembers) return false;
    for (const Member& seen : out) {
      if (seen.key == key) return false;  // a repeated key: the last one would count
    }
    Member member{key, {}, JsonKind::kNull};
    od::value value;
    if (field.value().get(value) != simdjson::SUCCESS) return false;
    bool taken = false;
    if (!descend(key, value, member, taken)) return false;
    if (!taken && !raw_value(value, member.value, member.kind)) return false;
    out.push_back(member);
  }
  return true;
}

}  // namespace

EventText::EventText(std::string_view text)
    : data_(new char[text.size() + simdjson::SIMDJSON_PADDING]), size_(text.size()) {
  std::memcpy(data_.get(), text.data(), text.size());
  std::memset(data_.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
}

EventText::~EventText() = default;

bool scan_event(const EventText& text, EventScan& out) {
  out = EventScan{};
  const std::string_view body = text.view();
  // A byte-order mark is refused by the host's reader; leave such a body to it.
  if (body.size() >= 3 && std::memcmp(body.data(), "\xEF\xBB\xBF", 3) == 0) return false;

  od::document doc;
  if (parser()
          .iterate(body.data(), body.size(), body.size() + simdjson::SIMDJSON_PADDING)
          .get(doc) != simdjson::SUCCESS) {
    return false;
  }
  od::object event;
  if (doc.get_object().get(event) != simdjson::SUCCESS) return false;

  auto components = [&](od::value value, Member& member) {
    od::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS) return false;
    const char* first = nullptr;
    const char* last = nullptr;
    for (auto element : array) {
      od::value item;
      if (element.get(item) != simdjson::SUCCESS) return false;
      od::object object;
      if (item.get_object().get(object) != simdjson::SUCCESS) return false;
      std::string_view raw;
      if (object.raw_json().get(raw) != simdjson::SUCCESS) return false;
      raw = trim(raw);  // the text ends at the closing brace, without the white space after it
      if (first == nullptr) first = raw.data();
      last = raw.data() + raw.size();
      out.component_texts.push_back(raw);
    }
    member.kind = JsonKind::kArray;
    member.value = first == nullptr ? std::string_view() : std::string_view(first, last - first);
    return true;
  };
  auto graph = [&](od::value value, Member& member) {
    od::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return false;
    member.kind = JsonKind::kObject;
    return members(object, out.graph_members,
                   [&](std::string_view key, od::value inner, Member& m, bool& taken) {
                     if (key != "components") return true;
                     taken = true;
                     out.components = static_cast<int>(out.graph_members.size());
                     return components(inner, m);
                   });
  };
  auto pipeline = [&](od::value value, Member& member) {
    od::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return false;
    member.kind = JsonKind::kObject;
    return members(object, out.pipeline,
                   [&](std::string_view key, od::value inner, Member& m, bool& taken) {
                     if (key != "graph") return true;
                     od::json_type type;
                     if (inner.type().get(type) != simdjson::SUCCESS) return false;
                     if (type != od::json_type::object) return true;
                     taken = true;
                     out.graph = static_cast<int>(out.pipeline.size());
                     return graph(inner, m);
                   });
  };
  const bool walked =
      members(event, out.event, [&](std::string_view key, od::value value, Member& m, bool& taken) {
        if (key != "successful") return true;
        od::json_type type;
        if (value.type().get(type) != simdjson::SUCCESS) return false;
        if (type != od::json_type::object) return true;
        taken = true;
        out.successful = static_cast<int>(out.event.size());
        return pipeline(value, m);
      });
  if (!walked || out.event.empty()) return false;

  // Nothing may follow the event object but white space: the walk has then used up every token.
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

}  // namespace quillo::native
