// The platform on Windows: the ANSI file calls of the Windows API, whose
// error numbers are already the utility's own, and a dialog of our own for
// the closing message.
//
// The message is not shown with MessageBox, which plays a sound on some
// systems; the dialog is built in memory instead, laid out in pixels when it
// opens, and shows its text through the wide API. The Windows-1251 message is
// decoded by the core's own table: the system has a table for that code page
// only with the Cyrillic language group installed, and without one the
// dialog would show no text.
#include <windows.h>
// After windows.h, which it needs.
#include <commctrl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include "platform.h"
#include "windows1251.h"

namespace {

// The buffer GetTempPathA writes into, and the length it may report; a
// longer path is reported as its size and never read.
constexpr DWORD TempPathBufferSize = 1024;
constexpr DWORD TempPathLimit = 1023;

// How long the replace waits in all for another program to let go of the
// work file or the configuration file, and its first pause; each further
// pause is twice the one before. Two seconds outlast a scan of the file but
// not an editor that keeps it open, which is then reported.
constexpr DWORD ReplaceLongestWaitMilliseconds = 2000;
constexpr DWORD ReplaceFirstPauseMilliseconds = 25;

// The message text control; the button is IDOK.
constexpr WORD MessageTextId = 100;

// Layout in dialog units of the message font: a quarter of its average
// character width across, an eighth of its height down. The margin is
// measured across on every side, so the text sits as far from the top as
// from the left.
constexpr int MarginUnits = 7;
constexpr int TextToButtonUnits = 7;
constexpr int ButtonWidthUnits = 50;
constexpr int ButtonHeightUnits = 14;

// The one translation of a system error into the utility's numbers, which
// are Windows's own. A failed call that leaves no code still fails.
int LastError() {
  const DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : static_cast<int>(error);
}

HANDLE HandleOf(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

int OpenFile(const std::string& path, DWORD access, DWORD disposition,
             FileHandle* file) {
  const HANDLE handle =
      CreateFileA(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  *file = reinterpret_cast<FileHandle>(handle);
  return 0;
}

// Puts the source in the target's place, flushing the move to the disk
// where the system moves by copying.
int MoveIntoPlace(const std::string& source, const std::string& target) {
  return MoveFileExA(source.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? 0
             : LastError();
}

// Whether a failed move may succeed once another program lets go of a file.
// A virus scanner or indexer opens a just-written file for a moment, and an
// editor may hold the configuration file open without delete sharing: the
// work file held gives a sharing violation, the configuration file held
// access denied.
bool IsHeldByAnotherProgram(int error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
}

// The text in UTF-16, decoded from the system's code page.
std::wstring DecodeSystemText(const std::string& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length =
      MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), length);
  return wide;
}

// The Windows-1251 text in UTF-16, code unit for code unit: wchar_t is the
// wide API's UTF-16 code unit.
std::wstring DecodeMessageText(const std::string& text) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  const std::u16string decoded = DecodeWindows1251(text);
  return std::wstring(decoded.begin(), decoded.end());
}

// Builds a dialog template in memory: the header, then each control, every
// part starting on a four-byte boundary as the dialog manager requires.
// Titles and texts are left empty here and set when the dialog opens, so the
// template of a few controls fits a small fixed buffer.
class DialogTemplate {
 public:
  DialogTemplate(DWORD style, WORD controlCount) {
    AppendDword(style);
    AppendDword(0);  // Extended style.
    Append(controlCount);
    AppendRectangle();
    Append(0);  // No menu.
    Append(0);  // The standard dialog class.
    Append(0);  // An empty title.
  }

  // Adds a control of a predefined class, given by its atom.
  void AddControl(WORD classAtom, DWORD style, WORD id) {
    if (size_ % 2 != 0) Append(0);
    AppendDword(style | WS_CHILD | WS_VISIBLE);
    AppendDword(0);  // Extended style.
    AppendRectangle();
    Append(id);
    Append(0xFFFF);  // A class atom follows.
    Append(classAtom);
    Append(0);  // An empty text.
    Append(0);  // No creation data.
  }

  const DLGTEMPLATE* Get() const {
    return reinterpret_cast<const DLGTEMPLATE*>(words_.data());
  }

 private:
  void Append(WORD value) { words_.at(size_++) = value; }
  void AppendDword(DWORD value) {
    Append(LOWORD(value));
    Append(HIWORD(value));
  }
  // Position and size; the layout sets them in pixels when the dialog opens.
  void AppendRectangle() {
    for (int part = 0; part < 4; ++part) Append(0);
  }

  alignas(DWORD) std::array<WORD, 64> words_ = {};
  std::size_t size_ = 0;
};

constexpr WORD ButtonClassAtom = 0x0080;
constexpr WORD StaticClassAtom = 0x0082;

// What the dialog shows, handed to it when it opens.
struct MessageDialogContent {
  std::wstring title;
  std::wstring message;
  HFONT font;  // Null when the system font is to be used.
};

// Converts dialog units of the font measured into `metrics` to pixels.
int HorizontalPixels(const TEXTMETRICW& metrics, int units) {
  return MulDiv(units, metrics.tmAveCharWidth, 4);
}
int VerticalPixels(const TEXTMETRICW& metrics, int units) {
  return MulDiv(units, metrics.tmHeight, 8);
}

// Sizes and places the dialog and its controls: the text at top left,
// wrapped within half the screen's width; the button centred below it; the
// dialog centred on the primary screen, never beyond its top or left edge.
void LayOutMessageDialog(HWND dialog, const MessageDialogContent& content) {
  const HWND text = GetDlgItem(dialog, MessageTextId);
  const HWND button = GetDlgItem(dialog, IDOK);
  HFONT font = content.font;
  if (font != nullptr) {
    SendMessageW(text, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  } else {
    font = reinterpret_cast<HFONT>(SendMessageW(text, WM_GETFONT, 0, 0));
  }
  SetWindowTextW(dialog, content.title.c_str());
  SetWindowTextW(text, content.message.c_str());
  SetWindowTextW(button, L"OK");

  const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
  const int screenHeight = GetSystemMetrics(SM_CYSCREEN);

  // The same rules the static control wraps its text by.
  RECT textBounds = {0, 0, std::max(screenWidth / 2, 1), 0};
  TEXTMETRICW metrics = {};
  const HDC context = GetDC(dialog);
  const HGDIOBJ previousFont =
      font != nullptr ? SelectObject(context, font) : nullptr;
  GetTextMetricsW(context, &metrics);
  DrawTextW(context, content.message.c_str(), -1, &textBounds,
            DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
  if (previousFont != nullptr) SelectObject(context, previousFont);
  ReleaseDC(dialog, context);

  const int margin = HorizontalPixels(metrics, MarginUnits);
  const int gap = VerticalPixels(metrics, TextToButtonUnits);
  const int buttonWidth = HorizontalPixels(metrics, ButtonWidthUnits);
  const int buttonHeight = VerticalPixels(metrics, ButtonHeightUnits);
  const int textWidth = textBounds.right - textBounds.left;
  const int textHeight = textBounds.bottom - textBounds.top;

  const int clientWidth = 2 * margin + std::max(textWidth, buttonWidth);
  const int clientHeight = 2 * margin + textHeight + gap + buttonHeight;
  RECT frame = {0, 0, clientWidth, clientHeight};
  AdjustWindowRectEx(
      &frame, static_cast<DWORD>(GetWindowLongW(dialog, GWL_STYLE)), FALSE,
      static_cast<DWORD>(GetWindowLongW(dialog, GWL_EXSTYLE)));
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;

  MoveWindow(dialog, std::max((screenWidth - width) / 2, 0),
             std::max((screenHeight - height) / 2, 0), width, height, FALSE);
  MoveWindow(text, margin, margin, textWidth, textHeight, FALSE);
  MoveWindow(button, (clientWidth - buttonWidth) / 2, margin + textHeight + gap,
             buttonWidth, buttonHeight, FALSE);
}

INT_PTR CALLBACK MessageDialogProcedure(HWND dialog, UINT message,
                                        WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      LayOutMessageDialog(
          dialog, *reinterpret_cast<const MessageDialogContent*>(lParam));
      SetFocus(GetDlgItem(dialog, IDOK));
      // Focus has been set here, not by the dialog manager.
      return FALSE;
    case WM_COMMAND:
      // Enter, Space or a click give IDOK; Esc, the close box and Alt+F4
      // give IDCANCEL. Either closes the dialog.
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, LOWORD(wParam));
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

// The font message boxes use, or null when the system cannot give it. Built
// for Windows XP, the structure has the size systems before Vista accept,
// without the later padded border width.
HFONT CreateMessageFont() {
  NONCLIENTMETRICSW metrics = {};
  metrics.cbSize = sizeof metrics;
  if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, metrics.cbSize, &metrics,
                             0)) {
    return nullptr;
  }
  return CreateFontIndirectW(&metrics.lfMessageFont);
}

class Win32Platform final : public Platform {
 public:
  std::string TempDirectory() override {
    char buffer[TempPathBufferSize];
    const DWORD length = GetTempPathA(TempPathLimit, buffer);
    if (length == 0 || length > TempPathLimit) return {};
    return std::string(buffer, length);
  }

  bool FileExists(const std::string& path) override {
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }

  int OpenForReading(const std::string& path, FileHandle* file) override {
    return OpenFile(path, GENERIC_READ, OPEN_EXISTING, file);
  }

  int CreateForWriting(const std::string& path, FileHandle* file) override {
    return OpenFile(path, GENERIC_WRITE, CREATE_ALWAYS, file);
  }

  bool ClearHiddenAndSystem(const std::string& path) override {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) == 0 ||
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) !=
            0) {
      return false;
    }
    DWORD kept = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN |
                                                  FILE_ATTRIBUTE_SYSTEM);
    // A file with no attribute left must be given the normal one.
    if (kept == 0) kept = FILE_ATTRIBUTE_NORMAL;
    return SetFileAttributesA(path.c_str(), kept) != 0;
  }

  int Read(FileHandle file, char* buffer, std::size_t size,
           std::size_t* count) override {
    DWORD got = 0;
    const DWORD request =
        static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
    if (!ReadFile(HandleOf(file), buffer, request, &got, nullptr)) {
      const int error = LastError();
      // A pipe whose writer has closed it has simply no more data.
      if (error != ERROR_BROKEN_PIPE) return error;
      got = 0;
    }
    *count = got;
    return 0;
  }

  int Write(FileHandle file, const char* data, std::size_t size) override {
    while (size > 0) {
      DWORD written = 0;
      const DWORD request =
          static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
      if (!WriteFile(HandleOf(file), data, request, &written, nullptr)) {
        return LastError();
      }
      // A write that moves nothing cannot finish; it is a full device.
      if (written == 0) return ERROR_DISK_FULL;
      data += written;
      size -= written;
    }
    return 0;
  }

  int Sync(FileHandle file) override {
    return FlushFileBuffers(HandleOf(file)) ? 0 : LastError();
  }

  int Close(FileHandle file) override {
    return CloseHandle(HandleOf(file)) ? 0 : LastError();
  }

  int Replace(const std::string& source, const std::string& target) override {
    // Windows refuses to replace a read-only file but Wine does not; looking
    // first makes both refuse.
    const DWORD attributes = GetFileAttributesA(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      return ERROR_ACCESS_DENIED;
    }
    int error = MoveIntoPlace(source, target);
    DWORD waited = 0;
    DWORD pause = ReplaceFirstPauseMilliseconds;
    while (IsHeldByAnotherProgram(error) &&
           waited < ReplaceLongestWaitMilliseconds) {
      pause = std::min(pause, ReplaceLongestWaitMilliseconds - waited);
      Sleep(pause);
      waited += pause;
      pause *= 2;
      error = MoveIntoPlace(source, target);
    }
    return error;
  }

  std::string ExecutablePath() override {
    // A path that fills the buffer may have been cut; try a larger one, up
    // to the longest path Windows has.
    for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
      std::string path(size, '\0');
      const DWORD length = GetModuleFileNameA(nullptr, path.data(), size);
      if (length == 0) return {};
      if (length < size) {
        path.resize(length);
        return path;
      }
    }
    return {};
  }

  std::string LowerCase(const std::string& text) override {
    std::string lower = text;
    CharLowerA(lower.data());
    return lower;
  }

  void ShowMessage(const std::string& title,
                   const std::string& message) override {
    DialogTemplate dialog(
        WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFOREGROUND,
        2);
    dialog.AddControl(StaticClassAtom, SS_LEFT | SS_NOPREFIX, MessageTextId);
    dialog.AddControl(ButtonClassAtom, BS_DEFPUSHBUTTON | WS_TABSTOP, IDOK);

    // A program whose manifest asks for Common Controls 6 must register
    // their classes before its first dialog; on Windows XP the dialog fails
    // to open otherwise. Windows 2000 ignores the manifest and the flag.
    const INITCOMMONCONTROLSEX controls = {sizeof controls,
                                           ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);

    MessageDialogContent content = {DecodeSystemText(title),
                                    DecodeMessageText(message),
                                    CreateMessageFont()};
    // The dialog is owned by the program's console window when it has one:
    // it stays above that window, which takes no input while it is open. A
    // windowed caller such as an installer has the system make that window for
    // the program; Wine's console makes it in a process of its own, and asking
    // for it waits until it is there, so that a console window shown after the
    // dialog cannot take the keyboard from it.
    const HWND owner = GetConsoleWindow();
    // Without a window station the dialog fails to open and there is no one
    // to tell; the run goes on.
    DialogBoxIndirectParamW(GetModuleHandleW(nullptr), dialog.Get(), owner,
                            MessageDialogProcedure,
                            reinterpret_cast<LPARAM>(&content));
    if (content.font != nullptr) DeleteObject(content.font);
  }

  void WriteStandardError(const std::string& bytes) override {
    std::string console = bytes;
    CharToOemA(console.c_str(), console.data());
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), console.data(),
              static_cast<DWORD>(console.size()), &written, nullptr);
  }
};

}  // namespace

Platform& SystemPlatform() {
  static Win32Platform platform;
  return platform;
}
