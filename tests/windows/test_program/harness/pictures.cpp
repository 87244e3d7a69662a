#include "harness/pictures.h"

#include "harness/files.h"

namespace {

// The screen around the window that its picture keeps, in pixels.
constexpr int PictureBorder = 16;
// A BMP file's type field: "BM".
constexpr WORD BitmapFileType = 0x4D42;

}  // namespace

bool SavePicture(HWND window, const std::wstring& path) {
  RECT area;
  GetWindowRect(window, &area);
  InflateRect(&area, PictureBorder, PictureBorder);
  const RECT screen = {0, 0, GetSystemMetrics(SM_CXSCREEN),
                       GetSystemMetrics(SM_CYSCREEN)};
  IntersectRect(&area, &area, &screen);
  const int width = area.right - area.left;
  const int height = area.bottom - area.top;
  if (width <= 0 || height <= 0) return false;

  BITMAPINFOHEADER header = {};
  header.biSize = sizeof header;
  header.biWidth = width;
  header.biHeight = height;  // Rows from the bottom up, as BMP files hold them.
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  // Each row is padded to a multiple of four bytes.
  const DWORD rowBytes = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
  header.biSizeImage = rowBytes * static_cast<DWORD>(height);

  const HDC screenContext = GetDC(nullptr);
  const HDC copyContext = CreateCompatibleDC(screenContext);
  void* pixels = nullptr;
  const HBITMAP bitmap =
      CreateDIBSection(copyContext, reinterpret_cast<BITMAPINFO*>(&header),
                       DIB_RGB_COLORS, &pixels, nullptr, 0);
  bool copied = false;
  if (bitmap != nullptr) {
    const HGDIOBJ before = SelectObject(copyContext, bitmap);
    copied = BitBlt(copyContext, 0, 0, width, height, screenContext, area.left,
                    area.top, SRCCOPY | CAPTUREBLT) != 0;
    GdiFlush();
    SelectObject(copyContext, before);
  }
  BITMAPFILEHEADER file = {};
  file.bfType = BitmapFileType;
  file.bfOffBits = sizeof file + sizeof header;
  file.bfSize = file.bfOffBits + header.biSizeImage;
  std::string bytes(reinterpret_cast<const char*>(&file), sizeof file);
  bytes.append(reinterpret_cast<const char*>(&header), sizeof header);
  if (copied)
    bytes.append(static_cast<const char*>(pixels), header.biSizeImage);
  if (bitmap != nullptr) DeleteObject(bitmap);
  DeleteDC(copyContext);
  ReleaseDC(nullptr, screenContext);
  return copied && WriteBytes(path, bytes);
}
