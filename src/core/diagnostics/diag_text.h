#pragma once
// Text helper shared by the trace writer and the redaction rules.
#include <QRegularExpression>
#include <QString>
#include <functional>

namespace pv::diag_text {
// Replaces every match of re, left to right, by replacement(match).
QString replace_each_match(const QString& text, const QRegularExpression& re,
                           const std::function<QString(const QRegularExpressionMatch&)>& replacement);
}  // namespace pv::diag_text
