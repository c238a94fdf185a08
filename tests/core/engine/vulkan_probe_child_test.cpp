// The Vulkan probe run in a child: the answer read back strictly, and the
// real program's probe against this machine's Vulkan (Mesa's lavapipe, a
// device of processor type, is installed for the tests).
#include "core/engine/vulkan_probe_child.h"

#include <gtest/gtest.h>

#include <QFile>

#include "core/common/error.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using namespace vulkan_probe_child;

// Encoding and decoding must undo each other for valid answers. Many of the bad outputs are a
// valid answer with one thing changed, so a case that gets through points to the check that let it
// pass.
TEST(VulkanProbeWireTest, AnswersAreReadStrictly) {
  // The rows without a device leave the index to its default. They must still come back equal,
  // although an answer with no device and index 0 is refused below.
  const VulkanProbeResult results[] = {{true, "available", "Example GPU", "", 2},
                                       {false, "device_software_only", "", "llvmpipe (LLVM 15.0.6, 256 bits)"},
                                       {false, "loader_missing", "", ""}};
  for (const VulkanProbeResult& result : results) EXPECT_EQ(_decode(_encode(result)), result) << _encode(result).data();

  // One answer with each field given, as a line; a field of it replaced.
  auto answer = [](bool available, const char* reason, const char* name, const char* software, const char* index) {
    // The text arguments are pasted in as raw JSON, quotes included, so that a case can put a
    // number where a string belongs, such as 7 for the name.
    return QByteArray("{\"available\": ") + (available ? "true" : "false") + ", \"reason\": " + reason +
           ", \"device_name\": " + name + ", \"software_device_name\": " + software +
           ", \"device_index\": " + index + "}\n";
  };
  // The valid answer when no device is found: empty names and an index of -1. Cases that use
  // replace work on a copy, as replace edits in place and this array is const.
  const QByteArray none = answer(false, R"("device_missing")", R"("")", R"("")", "-1");
  struct Bad {
    const char* why;
    QByteArray output;
  };
  const Bad bad[] = {
      {"nothing", ""},
      {"no line end", none.chopped(1)},
      {"driver chatter before", "WARNING: lavapipe is not conformant\n" + none},
      {"not JSON", "available\n"},
      {"not an object", "[false]\n"},
      {"a field missing", R"({"available": false, "reason": "device_missing", "device_name": "", "software_device_name": ""})"
                          "\n"},
      {"a field more", QByteArray(none).replace("}", R"(, "x": 1})")},
      {"flag as text", QByteArray(none).replace("false", R"("false")")},
      {"name as number", answer(true, R"("available")", "7", R"("")", "0")},
      {"place as text", answer(true, R"("available")", R"("GPU")", R"("")", R"("0")")},
      {"place as fraction", answer(true, R"("available")", R"("GPU")", R"("")", "0.5")},
      {"found without a name", answer(true, R"("available")", R"("")", R"("")", "0")},
      {"found without a place", answer(true, R"("available")", R"("GPU")", R"("")", "-1")},
      {"found with another reason", answer(true, R"("device_missing")", R"("GPU")", R"("")", "0")},
      {"found beside a software device", answer(true, R"("available")", R"("GPU")", R"("llvmpipe")", "0")},
      {"none found but a name", answer(false, R"("device_missing")", R"("GPU")", R"("")", "-1")},
      {"none found but a place", answer(false, R"("device_missing")", R"("")", R"("")", "0")},
      {"none found as available", answer(false, R"("available")", R"("")", R"("")", "-1")},
      {"no reason", answer(false, R"("")", R"("")", R"("")", "-1")},
  };
  for (const Bad& b : bad) {
    try {
      // Getting past this call means the output was accepted. ADD_FAILURE records that and lets
      // the remaining cases run, where FAIL would leave the test.
      _decode(b.output);
      ADD_FAILURE() << b.why << " was read";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), "gpu_probe_failed") << b.why;
    }
  }
}

// The children here are real processes. Their failures arrive as Error, which failure_of flattens
// to "code: message" so that both parts can be compared exactly.
class VulkanProbeChildTest : public testing::TempEnvTest {
 protected:
  // A stand-in for the program that answers with a script's output.
  QString helper(const QByteArray& script) {
    const QString file = write_file("helper.sh", "#!/bin/sh\n" + script + "\n");
    // The script is started directly through its first line, so it needs the execute right. The
    // call replaces the whole set of permissions, hence reading and writing are named again.
    QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return file;
  }
  // Only Error is turned into text; an exception of another type passes through and fails the
  // test.
  static std::string failure_of(const std::function<void()>& run) {
    try {
      run();
    } catch (const Error& e) {
      return e.code() + ": " + e.message();
    }
    return "no failure";
  }
};

TEST_F(VulkanProbeChildTest, TheProgramProbesThisMachinesVulkanInAChild) {
  const QString program = QStringLiteral(PV_PARLOVANCE_EXE);
  // lavapipe is a device of processor type: never taken for a graphics
  // processor, but named.
  const VulkanProbeResult software = probe(program);
  EXPECT_FALSE(software.available);
  EXPECT_EQ(software.reason, "device_software_only");
  EXPECT_TRUE(software.software_device_name.startsWith("llvmpipe")) << software.software_device_name.toStdString();
  // The tests' switch lets it stand in.
  const VulkanProbeResult accepted = probe(program, true);
  EXPECT_TRUE(accepted.available);
  EXPECT_TRUE(accepted.device_name.startsWith("llvmpipe")) << accepted.device_name.toStdString();
  // Index 0 expects lavapipe to be the first device the loader lists on the test machine.
  EXPECT_EQ(accepted.device_index, 0);
  // No driver at all, as without mesa-vulkan-drivers: the loader finds none.
  env.set("VK_ICD_FILENAMES", path("no-driver.json"));
  // Newer Vulkan loaders read VK_DRIVER_FILES and older ones VK_ICD_FILENAMES, so both point at a
  // file that was never created.
  env.set("VK_DRIVER_FILES", path("no-driver.json"));
  const VulkanProbeResult none = probe(program, true);
  EXPECT_FALSE(none.available);
  // The reason depends on whether the loader refuses the instance or creates one without devices.
  // Software devices are accepted in this call, so a lavapipe driver that was still found would
  // make the probe succeed.
  EXPECT_TRUE(none.reason == "instance_unavailable_-9" || none.reason == "device_missing") << none.reason.toStdString();
  EXPECT_TRUE(none.software_device_name.isEmpty());
}

TEST_F(VulkanProbeChildTest, AChildWithoutAnAnswerIsAFailedProbe) {
  // The script drains its input, writes nothing and exits with 0: a good exit status does not
  // replace the answer.
  EXPECT_EQ(failure_of([&] { probe(helper("cat >/dev/null; exit 0")); }),
            "gpu_probe_failed: the Vulkan probe answered no single line");
  // A child ended by a signal is reported with the negative signal number; SIGSEGV is 11. In the
  // script $$ is the shell itself.
  EXPECT_EQ(failure_of([&] { probe(helper("kill -SEGV $$")); }),
            "gpu_probe_failed: the Vulkan probe ended with status -11");
  // With exec the sleep takes the place of the shell, so ending the child leaves no sleep behind.
  // The limit of 300 ms ends the wait long before the 30 seconds are over.
  EXPECT_EQ(failure_of([&] { probe(helper("exec sleep 30"), false, {}, std::chrono::milliseconds(300)); }),
            "gpu_probe_failed: the Vulkan probe took too long");
  // The callback asks for a stop from its first call on, so this ends through the callback and not
  // through a time limit.
  EXPECT_EQ(failure_of([&] { probe(helper("exec sleep 30"), false, [] { return true; }); }),
            "gpu_probe_failed: the Vulkan probe was stopped");
  // The request reaches the child on its standard input.
  const QString echo = helper(
      R"(grep -q '"accept_cpu_device": true' && printf '%s\n' '{"available": true, "reason": "available", "device_name": "Asked", "software_device_name": "", "device_index": 0}')");
  // The script prints its answer only if grep finds the flag in the input. Without the flag there
  // is no output, and probe would throw instead of returning a name.
  EXPECT_EQ(probe(echo, true).device_name, "Asked");
}

}  // namespace
}  // namespace pv
