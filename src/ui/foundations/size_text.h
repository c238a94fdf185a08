#pragma once
// Sizes of files as the user reads them: megabytes with one decimal under
// 10 MB, whole megabytes under a gigabyte, gigabytes with one decimal from
// there, in the units of the text tables and the decimal mark of the
// interface language. A megabyte is a million bytes and a gigabyte a
// thousand of them, as the desktop's file managers count.
#include <QLocale>
#include <QString>
#include <cstdint>
#include <functional>

namespace pv::size_text {

using Translate = std::function<QString(const QString&)>;

inline constexpr double MEGABYTE = 1e6;
inline constexpr double GIGABYTE = 1e9;

// The locale whose digits and decimal mark an interface language uses.
QLocale locale_of(const QString& ui_lang);
// "78 MB", "1.5 GB" ("1,5 Go" in French); a negative size reads as 0.
QString format_bytes(std::int64_t bytes, const Translate& t, const QLocale& locale);
// The number alone, in the unit `total` is shown in: "31" for "31 of 78 MB",
// "0.5" for "0.5 of 0.6 MB"; only the whole reads as the total, and a part
// above nothing never reads as nothing ("0.3" for 300 KB of 78 MB).
QString number_in_unit_of(std::int64_t bytes, std::int64_t total, const QLocale& locale);

}  // namespace pv::size_text
