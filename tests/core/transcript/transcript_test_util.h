#pragma once
// Compact text of timed words or cues for readable comparisons:
// "Hello,[0.0,0.5] world[0.5,1.0]".
#include <string>

#include "core/common/json.h"
#include "core/common/json_writer.h"

namespace pv::testing {

inline std::string describe_words(const Json& words) {
  std::string out;
  for (const Json& w : words) {
    if (!out.empty()) out += ' ';
    out += w.value("text", std::string()) + "[" + json_writer::python_float_repr(w["start"].get<double>()) + "," +
           json_writer::python_float_repr(w["end"].get<double>()) + "]";
  }
  return out;
}

}  // namespace pv::testing
