/*
 * Derives the program's title, finds the configuration folder, has the file there rewritten and
 * shows one closing message. InitialiseProgram must run before PatchConfiguration, or the dialogs
 * open with an empty title. A failed rewrite leaves PatchConfiguration as an EInOutError with no
 * dialog shown; ReportFailure turns it into text on standard error.
 */
#include "run.h"

#include <cstdio>

#include "location.h"
#include "rewrite.h"

std::string ProgramTitle;

namespace {

// The class name the report gives for every failure the utility raises.
constexpr std::string_view FailureClassName = "EInOutError";

}  // namespace

std::string_view FileNameOf(std::string_view path) {
  const std::size_t separator = path.find_last_of("\\/");
  return separator == std::string_view::npos ? path
                                             : path.substr(separator + 1);
}

std::string TitleFromExecutablePath(std::string_view path, Platform& platform) {
  std::string_view name = FileNameOf(path);
  // The cut is at the first dot, and a name without one is kept whole: C:\Tools\PATCH.V2.EXE gives
  // "Patch", its first character left as it is.
  name = name.substr(0, name.find('.'));
  if (name.empty()) return {};
  return name.front() + platform.LowerCase(std::string(name.substr(1)));
}

void InitialiseProgram(Platform& platform) {
  ProgramTitle = TitleFromExecutablePath(platform.ExecutablePath(), platform);
}

void PatchConfiguration(Platform& platform) {
  ModuleLineSeen = false;
  ConfigFolder = DeriveConfigFolder(GetTempDirectory(platform));
  if (!platform.FileExists(ConfigFolder + std::string(ConfigFileTestName))) {
    platform.ShowMessage(ProgramTitle, std::string(MissingFileMessage));
    return;
  }
  const bool moduleRegistered = RewriteConfiguration(platform);
  platform.ShowMessage(
      ProgramTitle, std::string(moduleRegistered ? SuccessMessage
                                                 : NoGraphicsSectionMessage));
}

std::string FormatFailureReport(std::string_view moduleName,
                                std::uint32_t location,
                                std::string_view message) {
  // Eight hexadecimal digits and the terminating null: 0x1A2B becomes 00001A2B.
  char address[9];
  std::snprintf(address, sizeof address, "%08X",
                static_cast<unsigned>(location));
  std::string report = "Exception ";
  report += FailureClassName;
  report += " in module ";
  report += moduleName;
  report += " at ";
  report += address;
  report += ".\r\n";
  report += message;
  // An empty message still gets its full stop.
  if (message.empty() || message.back() != '.') report += '.';
  report += "\r\n";
  // Cutting comes last, so an overlong report loses its tail, line end included.
  if (report.size() > FailureReportLimit) report.resize(FailureReportLimit);
  return report;
}

void ReportFailure(Platform& platform, const EInOutError& failure) {
  ConfigFolder.clear();
  CurrentLine.clear();
  const std::string executable = platform.ExecutablePath();
  platform.WriteStandardError(FormatFailureReport(
      FileNameOf(executable), failure.Location(), failure.what()));
  // Sent apart from the report, so the length limit cannot remove it.
  platform.WriteStandardError("\r\n");
}
