#pragma once
// A map of text to text kept in ascending byte order of its keys: header
// maps and string dicts crossing the module boundary.

#include <map>
#include <string>

namespace ombrel {

using SortedTextMap = std::map<std::string, std::string>;

}  // namespace ombrel
