#pragma once

#include <filesystem>
#include <optional>

namespace kiv {

// The per-user data folder (what Windows calls LOCALAPPDATA): $LOCALAPPDATA when
// set, else $XDG_DATA_HOME, else ~/.local/share; `overrideRoot` wins when given.
std::optional<std::filesystem::path> userDataRoot(const std::filesystem::path& overrideRoot = {});

// The program's own folder in the per-user data folder, or under the temporary
// folder when there is no data folder.
std::filesystem::path kestruneDataFolder(const std::optional<std::filesystem::path>& dataRoot);

// Creates the folder (and missing parents) for its owner alone (0700), and
// tightens it when it exists with wider modes. False when it cannot be made
// so, or belongs to another user.
bool makePrivateFolder(const std::filesystem::path& folder);

// The per-user configuration folder: $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> userConfigRoot();

}  // namespace kiv
