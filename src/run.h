// One run of the utility: start-up, the patch of the configuration, the
// message that tells the user the outcome, and the report of a failure.
#pragma once

#include <string>
#include <string_view>

#include "io_error.h"
#include "platform/platform.h"

// The closing dialog's title, derived once at start-up from the executable's
// file name.
extern std::string ProgramTitle;

// The three messages, as Windows-1251 bytes (40, 59 and 62 of them). In
// words: "the module Kelvaro.dll and the settings have been written", "...
// have not been written: file not found", and "the module Kelvaro.dll has not
// been written: the file has no [GRAPHICS] section".
inline constexpr std::string_view SuccessMessage =
    "\xCC\xEE\xE4\xF3\xEB\xFC Kelvaro.dll \xE8 "
    "\xED\xE0\xF1\xF2\xF0\xEE\xE9\xEA\xE8 "
    "\xEF\xF0\xEE\xEF\xE8\xF1\xE0\xED\xFB";
inline constexpr std::string_view MissingFileMessage =
    "\xCC\xEE\xE4\xF3\xEB\xFC Kelvaro.dll \xE8 "
    "\xED\xE0\xF1\xF2\xF0\xEE\xE9\xEA\xE8 \xED\xE5 "
    "\xEF\xF0\xEE\xEF\xE8\xF1\xE0\xED\xFB: "
    "\xF4\xE0\xE9\xEB \xED\xE5 \xED\xE0\xE9\xE4\xE5\xED";
// Shown after a rewrite that left no module line in the file: the module is
// registered only before a [GRAPHICS] line, and a file without one (empty,
// damaged, or with lines the rules cannot split) would not load it, so the
// success message would tell the user something false.
inline constexpr std::string_view NoGraphicsSectionMessage =
    "\xCC\xEE\xE4\xF3\xEB\xFC Kelvaro.dll \xED\xE5 "
    "\xEF\xF0\xEE\xEF\xE8\xF1\xE0\xED: \xE2 "
    "\xF4\xE0\xE9\xEB\xE5 \xED\xE5\xF2 "
    "\xF0\xE0\xE7\xE4\xE5\xEB\xE0 [GRAPHICS]";

// The longest failure report, in bytes; a longer one is cut.
inline constexpr std::size_t FailureReportLimit = 1023;

// The file name of a path, without its folder.
std::string_view FileNameOf(std::string_view path);

// The title for an executable: its file name up to the first dot, every
// character after the first in lower case by the system's rule.
std::string TitleFromExecutablePath(std::string_view path, Platform& platform);

// Start-up: derives ProgramTitle.
void InitialiseProgram(Platform& platform);

// One run: derives the configuration folder, rewrites the configuration file
// when there is one, and shows the outcome: success when the rewritten file
// holds the module line, the no-[GRAPHICS] message when it does not. Raises
// EInOutError when a file operation fails.
void PatchConfiguration(Platform& platform);

// The report of a failure with this message, raised at `location` in the
// module of that name; without the empty line that follows it.
std::string FormatFailureReport(std::string_view moduleName,
                                std::uint32_t location,
                                std::string_view message);

// Writes the report of a failure to standard error, then an empty line.
void ReportFailure(Platform& platform, const EInOutError& failure);
