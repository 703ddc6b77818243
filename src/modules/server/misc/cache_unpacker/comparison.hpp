#pragma once
// The cache import's comparison of the archive's description ("pipeline.json") with the kernel's
// current pipeline.
//
// The description is read in C++ with the interpreter lock released: the whole text is checked
// as JSON as Python's json module checks it, and only the values the comparison reads are handed
// to Python (for identifiers the current pipeline has: "parent_ids" and "component_cell_code"),
// so an upload cannot make the server build objects for what is never read. "parent_ids" stays in
// the description (an `_ArchivedIds` that Python can iterate); the comparison compares it with
// the current parents natively where it can.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::modules::unpacker {

namespace py = pybind11;

// What the import takes from the description text (the whole "pipeline.json", as bytes).
struct Description {
  // The map that the comparison reads, for the identifiers asked for (the current components
  // map's keys): the shared entries in the order of their first occurrence, each with the value
  // of its last one. An entry that is a JSON object is a dict holding only "parent_ids" and
  // "component_cell_code" (where it has them); any other entry is an empty value of its type
  // (which refuses a lookup as it would).
  py::dict cached;
  // Every key of the description, shared or not, as description_key_hash of its bytes: sorted,
  // each once.
  std::vector<std::uint64_t> key_hashes;
};

// Reads the description in one pass with the interpreter lock released. Raises what Python's
// reading raises for text it refuses (UnicodeDecodeError, ValueError with json's wording,
// RecursionError), and TypeError where the description is no JSON object.
Description read_description(std::shared_ptr<const std::string> text, py::handle identifiers);

// A 64-bit hash of a description key's UTF-8 bytes (unescaped; a lone surrogate as the three
// bytes that would encode it), as Description::key_hashes holds them. Needs no interpreter lock.
std::uint64_t description_key_hash(std::string_view utf8);

// `_compare_pipeline_for_import`: sets the mismatch text and 400 on `self` for a description that
// does not fit the current pipeline, in the order of its keys, the last failing check's text
// winning; a failure (a missing key, a formatter's error, code that is no text, a formatting
// process that failed) ends it where it occurs in that order. What it read of each shared current
// component is left in `self._compared` (fits_still).
void compare_pipeline_for_import(py::object self, py::object quillo_pipeline,
                                 py::object cached_pipeline);

// Whether the comparison would read the same of `pipeline` (a stored pipeline) as it read when it
// ran: `compared` is what it recorded (`_compared`: for each shared identifier, the parents' "id"
// values and the code, each where it was read), `key_hashes` the description's keys. The same
// described components are held (none that was absent is held now, none that was held is gone),
// each with the same code and the same set of parents where those were read. What the description
// does not describe, and anything the comparison does not read (a status), may differ. Where
// `compared` is None the comparison never read the pipeline: true.
bool fits_still(py::handle compared, const std::vector<std::uint64_t>& key_hashes,
                py::handle pipeline);

// Adds the `_ArchivedIds` class to the module.
void add_archived_ids(py::module_& m);

}  // namespace quillo::modules::unpacker
