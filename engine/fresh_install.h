// Makes an install root out of nothing: state, bootstrapper copy, the
// channel's release staged as current, desktop integration.
#pragma once

#include <string>

#include "base/cancel_token.h"
#include "base/progress_ui.h"
#include "state/layout.h"
#include "transfer/downloader.h"

namespace ulvenor::boot {

// Returns the installed version.
std::string installFresh(const Layout& layout, const std::string& server, const std::string& platform,
                         const std::string& channel, ProgressUi& ui, CancelToken& cancel,
                         Downloader::SessionFactory makeSession = makeHttpSession);

}  // namespace ulvenor::boot
