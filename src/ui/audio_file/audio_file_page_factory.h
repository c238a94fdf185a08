#pragma once
// The audio-file page as the setup window's page table builds it.
#include <memory>

#include "ui/setup/setup_page_factories.h"

namespace pv {

class AudioFileJobCommands;

// Commands default to the host's audio-file controller; without one the
// page takes no files and shows no jobs.
SetupPage build_setup_audio_file_page(const SetupPageContext& context,
                                      std::shared_ptr<AudioFileJobCommands> commands = nullptr);

}  // namespace pv
