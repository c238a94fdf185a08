#pragma once
// Small helpers shared by the source files of AudioFileController.
#include <QString>
#include <exception>
#include <string_view>

#include "core/common/json.h"
#include "core/common/loose_value.h"
#include "core/engine/audio_engine_inference.h"

namespace pv::audio_file_controller::detail {

// The failure's text cut to its first 240 characters.
using audio_engine_inference::error_text_of;
inline QString error_text(const std::exception& e) { return error_text_of(e); }
// Traces an event of component "main" with the exception attached.
void trace(std::string_view event, const Json& payload = Json::object(), const std::exception* exc = nullptr) noexcept;

}  // namespace pv::audio_file_controller::detail
