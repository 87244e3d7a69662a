/*
 * Turns a temporary-directory path into the configuration folder's path by cutting and appending
 * text alone.
 */
#include "location.h"

std::string ConfigFolder;

std::string GetTempDirectory(Platform& platform) {
  return platform.TempDirectory();
}

std::string DeriveConfigFolder(std::string_view tempDirectory) {
  // The comparison keeps the unsigned subtraction from wrapping: 20 characters keep 6, 14 or fewer
  // keep none.
  const std::size_t keep = tempDirectory.size() > TempTailLength
                               ? tempDirectory.size() - TempTailLength
                               : 0;
  std::string folder(tempDirectory.substr(0, keep));
  folder += ConfigFolderSuffix;
  return folder;
}
