#pragma once
// Release versions and the release folders of the migration step ("v1.2.0", "v1.10.0", ...).

#include <string>
#include <string_view>
#include <vector>

namespace quillo::native {

// A plain release version: an optional "v", then one or more runs of ASCII digits separated by
// single dots ("1.3.0", "v2", "v1.10.0"). Nothing else: no spaces, signs, suffixes or markers.
bool is_plain_version(std::string_view text);

// Compares a release folder name with a bound (the installed or the newest version): by version
// numbers where both are plain versions (component by component, numbers by value; where one
// list of numbers is the start of the other, the shorter is the smaller; a leading "v" does not
// count), and as text (byte by byte) otherwise. Returns <0, 0 or >0.
int compare_release(std::string_view name, std::string_view bound);

// The order in which release folders are visited: runs of digits compare by their value and all
// other characters one by one, byte by byte; names equal by that compare as text. A total order,
// equal to the version-number order for plain versions that all begin (or all do not begin) with
// "v", and to the text order where digit runs at the same places have the same widths.
bool release_order_less(std::string_view a, std::string_view b);

// The names among `names` that lie from `current` to `latest`, both included (compare_release),
// in release_order_less order. Names that do not begin with "v" are not release folders.
std::vector<std::string> releases_in_range(std::vector<std::string> names, std::string_view current,
                                           std::string_view latest);

}  // namespace quillo::native
