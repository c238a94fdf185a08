// The paste chord's key order and keys-up rule, over a recording sender.
#include "platform/x11_keyboard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace pv {
namespace {

TEST(PasteChord, OrderAndKeysUpRule) {
  struct Case {
    const char* name;
    std::string refuse;  // events the sender refuses, e.g. "V+"
    std::vector<std::string> sent;
    std::string error;  // the event whose failure is thrown, "" for none
  };
  const Case cases[] = {
      {"all accepted", "", {"C+", "V+", "V-", "C-"}, ""},
      {"control down refused", "C+", {}, "C+"},
      {"key down refused", "V+", {"C+", "V-", "C-"}, "V+"},
      {"key down and control up refused", "V+C-", {"C+", "V-"}, "C-"},
      {"key up refused", "V-", {"C+", "V+", "C-"}, "V-"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    auto send = [&](unsigned key, bool down) {
      const std::string event = std::string(key == 37 ? "C" : "V") + (down ? "+" : "-");
      if (c.refuse.find(event) != std::string::npos) throw std::runtime_error(event);
      sent.push_back(event);
    };
    std::string error;
    try {
      x11_keyboard::send_chord(send, 37, 55);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

}  // namespace
}  // namespace pv
