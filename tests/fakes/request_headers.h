#pragma once
// A request's headers in one order whichever cpp-httplib reads them: by name
// (case folded). cpp-httplib 0.11 kept them so, a repeated name in the order
// it came; later releases keep them in an unordered map, where even a
// repeated name's values have lost their order before they reach us.
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace pv::testing {

inline std::vector<std::pair<std::string, std::string>> sorted_headers(const httplib::Headers& headers) {
  std::vector<std::pair<std::string, std::string>> out(headers.begin(), headers.end());
  const auto folded = [](const std::string& s) {
    std::string f = s;
    std::transform(f.begin(), f.end(), f.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return f;
  };
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return folded(a.first) < folded(b.first); });
  return out;
}

}  // namespace pv::testing
