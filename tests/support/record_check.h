#pragma once
// Runs one of the build's record checks (cmake -DRECORD=<file> -P <script>)
// on a record file and expects it accepted, or refused with words that say
// why.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

namespace pv::testing {

// says nullptr: the record is accepted.
inline void expect_record_check(const QString& script, const QString& record, const char* says,
                                const char* case_name) {
  const QString cmake = QStandardPaths::findExecutable("cmake");
  ASSERT_FALSE(cmake.isEmpty());
  QProcess check;
  check.setProcessChannelMode(QProcess::MergedChannels);
  check.start(cmake, {"-DRECORD=" + record, "-P", script});
  ASSERT_TRUE(check.waitForFinished(30000)) << case_name;
  const QByteArray output = check.readAll();
  if (says == nullptr) {
    EXPECT_EQ(check.exitCode(), 0) << case_name << ": " << output.toStdString();
  } else {
    EXPECT_NE(check.exitCode(), 0) << case_name;
    EXPECT_TRUE(output.simplified().contains(says)) << case_name << ": " << output.toStdString();
  }
}

}  // namespace pv::testing
