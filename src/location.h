// Where the simulator keeps its per-user configuration, and the names of the
// files the run works on there.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

// The folder of the configuration file, ending with a backslash; derived once
// per run before any file is touched.
extern std::string ConfigFolder;

// The characters cut from the end of the temporary-directory path: the
// "Local Settings\Temp\" tail of a short-name profile path, which leaves the
// profile folder itself.
inline constexpr std::size_t TempTailLength = 14;

// Appended to what is left of the temporary-directory path. It begins with a
// backslash of its own, so a doubled backslash where the two meet is normal.
inline constexpr std::string_view ConfigFolderSuffix =
    "\\Application Data\\Microsoft\\FS9\\";

// The configuration file under the names the run uses for it; they differ
// only in case and denote one file. The existence test uses the first, the
// rewrite opens and replaces the second.
inline constexpr std::string_view ConfigFileTestName = "Fs9.cfg";
inline constexpr std::string_view ConfigFileName = "Fs9.CFG";

// The work file the new configuration is written to before it takes the
// configuration file's place.
inline constexpr std::string_view WorkFileName = "Fs9TMP.cfg";

// The temporary directory as the system reports it, or empty on failure.
std::string GetTempDirectory(Platform& platform);

// The configuration folder for a temporary-directory path: the path less its
// last TempTailLength characters, followed by ConfigFolderSuffix. Nothing is
// checked on the way.
std::string DeriveConfigFolder(std::string_view tempDirectory);
