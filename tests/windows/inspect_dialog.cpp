// Looks at the utility's closing dialog as a user would, by asking Windows
// about its windows from another process: the title, the text, the one
// button, the frame, the absence of an icon, the position and the layout,
// and whether it has the keyboard.
//
// Usage: inspect_dialog.exe [--wait SECONDS] [--after WINDOW]
//          success|missing|no-graphics [TITLE]
//        inspect_dialog.exe --serve FOLDER
// Waits up to SECONDS (30 unless given) for the dialog titled TITLE (Kelvaro
// unless given: the title is the program's file name) to be shown, and for a
// window titled WINDOW, when given, to be shown too; it may be started
// before the program. Once the dialog is the foreground window, or the time
// is up, it lets a moment pass, so that a window shown just after the
// dialog has shown itself, and then prints one line per finding and the line
//   geometry LEFT TOP RIGHT BOTTOM BUTTON_X BUTTON_Y CLOSE_X CLOSE_Y
// with the dialog's rectangle on the screen, the middle of its button in its
// client area and the middle of its close box on the screen, in pixels.
// Exits with 0 when every finding is as expected, 1 when one is not, 2 on a
// wrong command line or when no dialog appears.
//
// With --serve, it stays and inspects one dialog for each request, so that
// a test session starts one inspector instead of one for each case: in an
// emulator a program's start costs more than the inspection. A request is
// the file FOLDER\request, put there whole (renamed into place), holding the
// arguments above one to a line in UTF-8; the inspector deletes it once
// read, writes the findings to FOLDER\findings and then the exit code it
// would have ended with to FOLDER\answer, which appears whole. A file
// FOLDER\cancel ends the wait for the dialog as if the time were up. Before
// the first request it waits until the desktop is up and writes the empty
// file FOLDER\ready: a program whose first window comes earlier cannot show
// it. While it serves it holds the desktop open, as the shell does on
// Windows, and it runs until it is ended; it exits with 1 when it cannot
// read a request or write an answer.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr wchar_t DialogClass[] = L"#32770";
constexpr wchar_t DefaultTitle[] = L"Kelvaro";
constexpr wchar_t SuccessText[] = L"Модуль Kelvaro.dll и настройки прописаны";
constexpr wchar_t MissingFileText[] =
    L"Модуль Kelvaro.dll и настройки не прописаны: файл не найден";
constexpr wchar_t NoGraphicsSectionText[] =
    L"Модуль Kelvaro.dll не прописан: в файле нет раздела [GRAPHICS]";

// Each outcome the command line may name, with the text its dialog shows.
struct Outcome {
  const wchar_t* name;
  const wchar_t* text;
};
constexpr Outcome Outcomes[] = {
    {L"success", SuccessText},
    {L"missing", MissingFileText},
    {L"no-graphics", NoGraphicsSectionText},
};

constexpr DWORD PollMilliseconds = 100;
constexpr DWORD DefaultWaitSeconds = 30;
// How long the dialog is left to itself once it has the foreground, before
// the findings: a window that another process shows just after the dialog
// (a console's, say) would take the keyboard from it within this time.
constexpr DWORD SettleMilliseconds = 1000;
// How far a centred window may be off the exact centre, in pixels, after
// integer halving on both sides.
constexpr int CentringTolerance = 2;

// Where the findings of the inspection under way go, and how many of them
// were not as expected.
std::FILE* Findings = stdout;
int Failures = 0;

// Prints a finding; a false one counts as a failure.
void Expect(bool holds, const char* what, const std::string& detail = {}) {
  std::fprintf(Findings, "%s %s%s%s\n", holds ? "ok  " : "FAIL", what,
               detail.empty() ? "" : ": ", detail.c_str());
  if (!holds) ++Failures;
}

std::string Utf8(const std::wstring& text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr,
                                         0, nullptr, nullptr);
  if (length <= 1) return {};
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, utf8.data(), length,
                      nullptr, nullptr);
  utf8.pop_back();
  return utf8;
}

std::wstring TextOf(HWND window) {
  wchar_t text[512] = {};
  GetWindowTextW(window, text, 512);
  return text;
}

std::wstring ClassOf(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return name;
}

std::string Describe(const RECT& rectangle) {
  char text[96];
  std::snprintf(text, sizeof text, "(%ld,%ld)-(%ld,%ld)", rectangle.left,
                rectangle.top, rectangle.right, rectangle.bottom);
  return text;
}

// The window's rectangle in its parent's client coordinates.
RECT RectangleInParent(HWND window, HWND parent) {
  RECT rectangle;
  GetWindowRect(window, &rectangle);
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rectangle), 2);
  return rectangle;
}

BOOL CALLBACK CollectChild(HWND child, LPARAM children) {
  reinterpret_cast<std::vector<HWND>*>(children)->push_back(child);
  return TRUE;
}

HANDLE IconOf(HWND dialog, WPARAM kind) {
  DWORD_PTR icon = 0;
  SendMessageTimeoutW(dialog, WM_GETICON, kind, 0, SMTO_ABORTIFHUNG, 2000,
                      &icon);
  return reinterpret_cast<HANDLE>(icon);
}

// The height the text takes when wrapped at `width` pixels in the message
// font the system gives every program.
SIZE MeasureInMessageFont(const std::wstring& text, int width) {
  NONCLIENTMETRICSW metrics = {};
  // Built against the XP API, as the program is, the structure has the size
  // every Windows accepts.
  metrics.cbSize = sizeof(metrics);
  SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, metrics.cbSize, &metrics, 0);
  const HFONT font = CreateFontIndirectW(&metrics.lfMessageFont);
  const HDC context = GetDC(nullptr);
  const HGDIOBJ previous = SelectObject(context, font);
  RECT bounds = {0, 0, width, 0};
  DrawTextW(context, text.c_str(), -1, &bounds,
            DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
  SelectObject(context, previous);
  ReleaseDC(nullptr, context);
  DeleteObject(font);
  return {bounds.right - bounds.left, bounds.bottom - bounds.top};
}

// The middle of the close box on the screen, found by asking the dialog what
// lies under each point along its title bar; x is -1 when there is none.
POINT FindCloseBox(HWND dialog, const RECT& window) {
  const int frame = GetSystemMetrics(SM_CYFIXEDFRAME);
  const int y = window.top + frame + GetSystemMetrics(SM_CYCAPTION) / 2;
  int right = -1;
  for (int x = window.right - 1; x > window.left; --x) {
    DWORD_PTR hit = HTNOWHERE;
    SendMessageTimeoutW(dialog, WM_NCHITTEST, 0, MAKELPARAM(x, y),
                        SMTO_ABORTIFHUNG, 2000, &hit);
    if (hit == HTCLOSE && right < 0) right = x;
    if (hit != HTCLOSE && right >= 0) return {(x + 1 + right) / 2, y};
  }
  return {-1, y};
}

// Whether a window of the class (any, when null) titled so is shown.
HWND FindShown(const wchar_t* className, const std::wstring& title) {
  const HWND window = FindWindowW(className, title.c_str());
  return window != nullptr && IsWindowVisible(window) ? window : nullptr;
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// What one inspection is asked for.
struct Request {
  DWORD waitSeconds = DefaultWaitSeconds;
  std::wstring otherTitle;  // Empty when there is no other window to wait for.
  const Outcome* outcome = nullptr;
  std::wstring title = DefaultTitle;
  std::wstring cancelFile;  // Empty when nothing cancels the wait.
};

// Reads the arguments of the usage line (without --serve); false when they
// are wrong.
bool Parse(const std::vector<std::wstring>& arguments, Request& request) {
  std::size_t next = 0;
  for (; next + 1 < arguments.size(); next += 2) {
    if (arguments[next] == L"--wait") {
      request.waitSeconds = static_cast<DWORD>(
          std::wcstoul(arguments[next + 1].c_str(), nullptr, 10));
    } else if (arguments[next] == L"--after") {
      request.otherTitle = arguments[next + 1];
    } else {
      break;
    }
  }
  const std::size_t left = arguments.size() - next;
  if (left != 1 && left != 2) return false;
  for (const Outcome& candidate : Outcomes) {
    if (arguments[next] == candidate.name) request.outcome = &candidate;
  }
  if (left == 2) request.title = arguments[next + 1];
  return request.outcome != nullptr && request.waitSeconds != 0;
}

// Waits until the dialog and the other window, if any, are shown, and then
// until the dialog is the foreground window and a moment more; gives up when
// the time given has passed or the request's cancel file appears.
HWND WaitForDialog(const Request& request) {
  const DWORD started = GetTickCount();
  const DWORD waitMilliseconds = request.waitSeconds * 1000;
  // Unsigned differences stay right when the tick count wraps around.
  const auto timeLeft = [&] {
    return GetTickCount() - started < waitMilliseconds &&
           (request.cancelFile.empty() || !Exists(request.cancelFile));
  };
  const wchar_t* otherTitle =
      request.otherTitle.empty() ? nullptr : request.otherTitle.c_str();
  // The dialog is shown only once it is laid out.
  HWND dialog = nullptr;
  while (timeLeft()) {
    dialog = FindShown(DialogClass, request.title);
    if (dialog != nullptr &&
        (otherTitle == nullptr || FindShown(nullptr, otherTitle) != nullptr)) {
      break;
    }
    dialog = nullptr;
    Sleep(PollMilliseconds);
  }
  if (dialog == nullptr) return nullptr;
  while (GetForegroundWindow() != dialog && timeLeft()) {
    Sleep(PollMilliseconds);
  }
  Sleep(SettleMilliseconds);
  return dialog;
}

// Inspects the dialog a request names, writing the findings to Findings;
// returns the exit code described above.
int Inspect(const Request& request) {
  Failures = 0;
  const std::wstring expectedText = request.outcome->text;
  const std::wstring& expectedTitle = request.title;
  const HWND dialog = WaitForDialog(request);
  if (dialog == nullptr) {
    std::fprintf(Findings, "FAIL no dialog titled %s appeared%s%s\n",
                 Utf8(expectedTitle).c_str(),
                 request.otherTitle.empty() ? "" : " beside a window titled ",
                 Utf8(request.otherTitle).c_str());
    return 2;
  }
  Expect(TextOf(dialog) == expectedTitle, "title", Utf8(TextOf(dialog)));
  Expect(IsWindowEnabled(dialog), "enabled");

  const LONG style = GetWindowLongW(dialog, GWL_STYLE);
  const LONG extendedStyle = GetWindowLongW(dialog, GWL_EXSTYLE);
  Expect((style & WS_CAPTION) == WS_CAPTION, "title bar");
  Expect((style & WS_SYSMENU) != 0, "close box");
  Expect((style & DS_MODALFRAME) != 0 ||
             (extendedStyle & WS_EX_DLGMODALFRAME) != 0,
         "dialog frame");
  Expect((style & WS_THICKFRAME) == 0, "fixed size");
  Expect((style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX)) == 0,
         "no minimise or maximise box");

  Expect(IconOf(dialog, ICON_SMALL) == nullptr &&
             IconOf(dialog, ICON_BIG) == nullptr &&
             IconOf(dialog, ICON_SMALL2) == nullptr,
         "no window icon");
  Expect(GetClassLongPtrW(dialog, GCLP_HICON) == 0 &&
             GetClassLongPtrW(dialog, GCLP_HICONSM) == 0,
         "no class icon");

  std::vector<HWND> children;
  EnumChildWindows(dialog, CollectChild, reinterpret_cast<LPARAM>(&children));
  std::vector<HWND> buttons;
  std::vector<HWND> texts;
  bool iconShown = false;
  for (const HWND child : children) {
    const std::wstring name = ClassOf(child);
    const LONG childStyle = GetWindowLongW(child, GWL_STYLE);
    if (lstrcmpiW(name.c_str(), L"Button") == 0) buttons.push_back(child);
    if (lstrcmpiW(name.c_str(), L"Static") == 0) {
      const LONG kind = childStyle & SS_TYPEMASK;
      if (kind == SS_ICON || kind == SS_BITMAP) {
        iconShown = true;
      } else {
        texts.push_back(child);
      }
    }
  }
  Expect(children.size() == 2, "two controls", std::to_string(children.size()));
  Expect(!iconShown, "no icon beside the text");
  Expect(texts.size() == 1, "one text", std::to_string(texts.size()));
  Expect(buttons.size() == 1, "one button", std::to_string(buttons.size()));
  if (texts.size() != 1 || buttons.size() != 1) return 1;
  const HWND text = texts.front();
  const HWND button = buttons.front();

  Expect(TextOf(text) == expectedText, "message", Utf8(TextOf(text)));
  Expect(TextOf(button) == L"OK", "button text", Utf8(TextOf(button)));
  Expect(GetDlgCtrlID(button) == IDOK, "button is IDOK",
         std::to_string(GetDlgCtrlID(button)));
  Expect((GetWindowLongW(button, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON,
         "button is the default push button");
  GUITHREADINFO thread = {};
  thread.cbSize = sizeof thread;
  GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &thread);
  Expect(thread.hwndFocus == button, "button has the keyboard focus");
  // The keys a user presses go to the foreground window's focus.
  Expect(GetForegroundWindow() == dialog,
         "the dialog is the foreground window");

  const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
  const int screenHeight = GetSystemMetrics(SM_CYSCREEN);
  RECT window;
  GetWindowRect(dialog, &window);
  const int width = window.right - window.left;
  const int height = window.bottom - window.top;
  const std::string placement = Describe(window) + " on " +
                                std::to_string(screenWidth) + "x" +
                                std::to_string(screenHeight);
  Expect(window.left >= 0 && window.top >= 0, "within the screen", placement);
  Expect(std::abs(2 * window.left + width - screenWidth) <=
                 2 * CentringTolerance &&
             std::abs(2 * window.top + height - screenHeight) <=
                 2 * CentringTolerance,
         "centred on the screen", placement);

  RECT client;
  GetClientRect(dialog, &client);
  const RECT textBox = RectangleInParent(text, dialog);
  const RECT buttonBox = RectangleInParent(button, dialog);
  const std::string layout = "client " + Describe(client) + ", text " +
                             Describe(textBox) + ", button " +
                             Describe(buttonBox);
  const int textWidth = textBox.right - textBox.left;
  const int textHeight = textBox.bottom - textBox.top;
  Expect(textWidth <= screenWidth / 2, "text within half the screen width",
         layout);
  Expect(textBox.left > 0 && textBox.left == textBox.top &&
             client.right - textBox.right >= textBox.left,
         "text at top left, with margins", layout);
  const SIZE needed = MeasureInMessageFont(expectedText, textWidth);
  Expect(needed.cx <= textWidth && needed.cy <= textHeight,
         "text fits its box in the message font",
         std::to_string(needed.cx) + "x" + std::to_string(needed.cy));
  Expect(buttonBox.top > textBox.bottom && buttonBox.bottom < client.bottom,
         "button below the text, inside the dialog", layout);
  Expect(std::abs(buttonBox.left + buttonBox.right - client.right) <= 1,
         "button centred", layout);

  const POINT closeBox = FindCloseBox(dialog, window);
  Expect(closeBox.x >= 0, "close box in the title bar");
  std::fprintf(Findings, "geometry %ld %ld %ld %ld %ld %ld %ld %ld\n",
               window.left, window.top, window.right, window.bottom,
               (buttonBox.left + buttonBox.right) / 2,
               (buttonBox.top + buttonBox.bottom) / 2, closeBox.x, closeBox.y);
  return Failures == 0 ? 0 : 1;
}

// The request in the file, its lines as arguments, and the file deleted;
// false when there is none yet or it cannot be read.
bool TakeRequest(const std::wstring& path, std::vector<std::wstring>& lines) {
  std::FILE* file = _wfopen(path.c_str(), L"rb");
  if (file == nullptr) return false;
  std::string bytes;
  char chunk[512];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    bytes.append(chunk, got);
  }
  const bool read = std::ferror(file) == 0;
  std::fclose(file);
  if (!read || !DeleteFileW(path.c_str())) return false;
  lines.clear();
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    const std::string line = bytes.substr(start, end - start);
    std::wstring wide(line.size(), L'\0');
    const int length = MultiByteToWideChar(
        CP_UTF8, 0, line.data(), static_cast<int>(line.size()), wide.data(),
        static_cast<int>(wide.size()));
    wide.resize(static_cast<std::size_t>(length));
    lines.push_back(wide);
    start = end + 1;
  }
  return true;
}

// Writes the text to the file in full, through a file beside it that is
// then renamed, so that the file appears whole; false when it could not.
bool WriteWhole(const std::wstring& path, const std::string& text) {
  const std::wstring partial = path + L".new";
  std::FILE* file = _wfopen(partial.c_str(), L"wb");
  if (file == nullptr) return false;
  const bool written =
      std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written &&
         MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// Starts the process that shows the desktop (Wine's explorer), as Wine does
// for a program's first window, and waits until it waits for input, as it
// does once it has set the desktop up; it ends at once when the desktop is
// shown already. Wine itself waits ten seconds at most and then makes a
// desktop window that no process shows, for the rest of the server's life:
// no program can open a window on it ("The explorer process failed to
// start", error 1400). On a busy machine under emulation the start takes
// longer, so this waits as long as it takes.
bool StartDesktop() {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  std::wstring commandLine =
      L"\"" + std::wstring(folder, length) + L"\\explorer.exe\" /desktop";
  // In a 64-bit prefix this 32-bit program's system folder would be the
  // 32-bit one; the desktop's process is the system's own, as Wine starts
  // it.
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const auto disableRedirection =
      reinterpret_cast<BOOL(WINAPI*)(PVOID*)>(reinterpret_cast<void (*)()>(
          GetProcAddress(kernel, "Wow64DisableWow64FsRedirection")));
  const auto revertRedirection =
      reinterpret_cast<BOOL(WINAPI*)(PVOID)>(reinterpret_cast<void (*)()>(
          GetProcAddress(kernel, "Wow64RevertWow64FsRedirection")));
  PVOID redirection = nullptr;
  const bool redirectionDisabled = disableRedirection != nullptr &&
                                   revertRedirection != nullptr &&
                                   disableRedirection(&redirection);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  const bool started =
      CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                     DETACHED_PROCESS, nullptr, folder, &startup, &process);
  if (redirectionDisabled) revertRedirection(redirection);
  if (!started) return false;
  WaitForInputIdle(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

// Whether the desktop is up: its window belongs to the process that shows
// it, and that process waits for input.
bool DesktopIsUp() {
  DWORD processId = 0;
  if (GetWindowThreadProcessId(GetDesktopWindow(), &processId) == 0 ||
      processId == 0) {
    return false;
  }
  const HANDLE process =
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, processId);
  if (process == nullptr) return false;
  const bool idle = WaitForInputIdle(process, 0) == 0;
  CloseHandle(process);
  return idle;
}

int Serve(const std::wstring& folder) {
  // Asking for the desktop's window, once it is up, opens the desktop for
  // this program, which holds it open while it runs.
  if (!StartDesktop() || !DesktopIsUp()) return 1;
  if (!WriteWhole(folder + L"\\ready", {})) return 1;
  const std::wstring requestFile = folder + L"\\request";
  const std::wstring findingsFile = folder + L"\\findings";
  const std::wstring answerFile = folder + L"\\answer";
  std::vector<std::wstring> lines;
  for (;;) {
    if (!Exists(requestFile)) {
      Sleep(PollMilliseconds);
      continue;
    }
    if (!TakeRequest(requestFile, lines)) return 1;
    Findings = _wfopen(findingsFile.c_str(), L"wb");
    if (Findings == nullptr) return 1;
    Request request;
    request.cancelFile = folder + L"\\cancel";
    int status = 2;
    if (Parse(lines, request)) {
      status = Inspect(request);
    } else {
      std::fprintf(Findings, "FAIL a request the inspector cannot read\n");
    }
    if (std::fclose(Findings) != 0 ||
        !WriteWhole(answerFile, std::to_string(status) + "\n")) {
      return 1;
    }
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: inspect_dialog.exe [--wait SECONDS] [--after WINDOW] "
               "success|missing|no-graphics [TITLE]\n"
               "       inspect_dialog.exe --serve FOLDER\n");
  return 2;
}

}  // namespace

// The arguments come as UTF-16, as Wine passes them from the Linux command
// line: a title in a code page other than the prefix's survives.
int wmain(int argc, wchar_t** argv) {
  const std::vector<std::wstring> arguments(argv + 1, argv + argc);
  if (!arguments.empty() && arguments[0] == L"--serve") {
    return arguments.size() == 2 ? Serve(arguments[1]) : Usage();
  }
  Request request;
  return Parse(arguments, request) ? Inspect(request) : Usage();
}
