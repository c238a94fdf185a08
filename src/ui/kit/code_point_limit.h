#pragma once
// A line edit's length limit in code points rather than UTF-16 units, so a
// limit never splits a surrogate pair and counts an emoji as one.
class QLineEdit;

namespace pv::code_point_limit {

// Cuts the text now and after every change to at most limit code points,
// keeping the cursor (at most at the end of the cut text).
void limit_line_edit(QLineEdit* edit, int limit);

}  // namespace pv::code_point_limit
