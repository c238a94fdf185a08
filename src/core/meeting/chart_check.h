#pragma once
// The meeting figures check: which proposed charts the transcript bears out.
#include <QString>
#include <string>

namespace pv::chart_check {

// The folded form of a text (lower case, no accents, normalised blanks),
// exactly as long as numbers::norm of it. Reads no state: any thread.
std::u32string aligned_fold(std::u32string_view text);
QString aligned_fold(const QString& text);

}  // namespace pv::chart_check
