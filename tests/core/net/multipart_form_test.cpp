#include "core/net/multipart_form.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

TEST(MultipartFormTest, PartsInOrderWithTheirNamesFilesAndTypes) {
  const std::vector<HttpFormPart> parts = {
      {"file", "RIFF", "audio.wav", "audio/wav"}, {"language", "de", "", ""}, {"odd\"name", "x\r\ny", "a\nb.wav", ""}};
  const auto form = multipart_form::encode(parts, "B");
  EXPECT_EQ(form.content_type, "multipart/form-data; boundary=B");
  EXPECT_EQ(form.body,
            "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
            "Content-Type: audio/wav\r\n\r\nRIFF\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nde\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"odd%22name\"; filename=\"a%0Ab.wav\"\r\n\r\nx\r\ny\r\n"
            "--B--\r\n");
  // A fresh boundary every time.
  EXPECT_NE(multipart_form::encode(parts).boundary, multipart_form::encode(parts).boundary);
}

}  // namespace
}  // namespace pv
