#include "core/meeting/chart_check.h"

#include "core/meeting/numbers.h"

namespace pv::chart_check {

std::u32string aligned_fold(std::u32string_view text) { return numbers::fold(text); }

QString aligned_fold(const QString& text) { return numbers::fold(text); }

}  // namespace pv::chart_check
