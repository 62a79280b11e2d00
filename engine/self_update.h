// Keeps root/Ulvenor.exe current from the release channel, replacing it while
// that program may be running.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/cancel_token.h"
#include "engine/release_client.h"
#include "release/channel_release.h"
#include "state/layout.h"
#include "transfer/downloader.h"

namespace ulvenor::boot {

// True when the installed bootstrapper was replaced by the channel's newer
// one, through fetchAndPlace: the disk is checked first and the object cache
// removed afterwards. Throws what fetchAndPlace and replaceBootstrapper throw.
bool updateBootstrapper(const Layout& layout, const ChannelRelease& release, const std::string& platform,
                        ReleaseClient& client, const CancelToken& cancel,
                        Downloader::SessionFactory makeSession = makeHttpSession);

// Moves target aside to oldPath (or oldPath.<pid> when oldPath cannot be
// freed) and newFile onto target; puts the old program back if that fails.
void replaceBootstrapper(const std::filesystem::path& target, const std::filesystem::path& newFile,
                         const std::filesystem::path& oldPath);

}  // namespace ulvenor::boot
