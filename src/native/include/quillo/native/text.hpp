#pragma once
// Small text rules shared by several modules.

#include <string>
#include <string_view>

namespace quillo::native {

// The URL-quoted form of a file name given as UTF-8 bytes: every byte other than the ASCII
// letters and digits and "_", ".", "-", "~" and "/" becomes "%" and two upper-case hexadecimal
// digits (a blank becomes "%20", "é" becomes "%C3%A9"). Download names use it.
std::string percent_encode(std::string_view utf8);

}  // namespace quillo::native
