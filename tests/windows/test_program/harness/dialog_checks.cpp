#include "harness/dialog_checks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "harness/text.h"
#include "harness/windows_and_waiting.h"

namespace {

constexpr wchar_t DialogClass[] = L"#32770";
// How far a centred window may be off the exact centre, in pixels, after
// integer halving on both sides.
constexpr int CentringTolerance = 2;
// How long the dialog may take to answer which icon it has.
constexpr UINT IconWaitMilliseconds = 2000;

std::string Describe(const RECT& rectangle) {
  char text[96];
  std::snprintf(text, sizeof text, "(%ld,%ld)-(%ld,%ld)", rectangle.left,
                rectangle.top, rectangle.right, rectangle.bottom);
  return text;
}

// The height and width the text takes when wrapped at `width` pixels in the
// message font the system gives every program.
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

HANDLE IconOf(HWND dialog, WPARAM kind) {
  DWORD_PTR icon = 0;
  SendMessageTimeoutW(dialog, WM_GETICON, kind, 0, SMTO_ABORTIFHUNG,
                      IconWaitMilliseconds, &icon);
  return reinterpret_cast<HANDLE>(icon);
}

RECT RectangleInParent(HWND window, HWND parent) {
  RECT rectangle;
  GetWindowRect(window, &rectangle);
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rectangle), 2);
  return rectangle;
}

// The dialog centred on the screen, and never above or left of it.
void ExpectCentredOnScreen(HWND dialog) {
  const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
  const int screenHeight = GetSystemMetrics(SM_CYSCREEN);
  RECT window;
  GetWindowRect(dialog, &window);
  const int width = window.right - window.left;
  const int height = window.bottom - window.top;
  const std::string placement = Describe(window) + " on " +
                                std::to_string(screenWidth) + "x" +
                                std::to_string(screenHeight);
  EXPECT_TRUE(window.left >= 0 && window.top >= 0)
      << "within the screen: " << placement;
  EXPECT_LE(std::abs(2 * window.left + width - screenWidth),
            2 * CentringTolerance)
      << "centred across: " << placement;
  EXPECT_LE(std::abs(2 * window.top + height - screenHeight),
            2 * CentringTolerance)
      << "centred down: " << placement;
}

// The text at the top left, with margins, no wider than half the screen and
// fitting its box in the message font; the button below it, centred.
void ExpectLayout(HWND dialog, const DialogControls& controls,
                  const std::wstring& expectedText) {
  RECT client;
  GetClientRect(dialog, &client);
  const RECT textBox = RectangleInParent(controls.text, dialog);
  const RECT buttonBox = RectangleInParent(controls.button, dialog);
  const std::string layout = "client " + Describe(client) + ", text " +
                             Describe(textBox) + ", button " +
                             Describe(buttonBox);
  const int textWidth = textBox.right - textBox.left;
  const int textHeight = textBox.bottom - textBox.top;
  EXPECT_LE(textWidth, GetSystemMetrics(SM_CXSCREEN) / 2) << layout;
  EXPECT_TRUE(textBox.left > 0 && textBox.left == textBox.top &&
              client.right - textBox.right >= textBox.left)
      << "the text at the top left, with margins: " << layout;
  const SIZE needed = MeasureInMessageFont(expectedText, textWidth);
  EXPECT_TRUE(needed.cx <= textWidth && needed.cy <= textHeight)
      << "the text fits its box in the message font: it needs " << needed.cx
      << "x" << needed.cy << "; " << layout;
  EXPECT_TRUE(buttonBox.top > textBox.bottom &&
              buttonBox.bottom < client.bottom)
      << "the button below the text, inside the dialog: " << layout;
  EXPECT_LE(std::abs(buttonBox.left + buttonBox.right - client.right), 1)
      << "the button centred: " << layout;
}

}  // namespace

HWND CheckDialog(HWND dialog, const std::wstring& title,
                 const std::wstring& expectedText) {
  ExpectFrame(dialog, title);
  ExpectNoIcon(dialog);
  const DialogControls controls = ControlsOf(dialog);
  if (controls.text == nullptr || controls.button == nullptr) return nullptr;
  ExpectText(controls.text, expectedText);
  ExpectButton(dialog, controls.button);
  ExpectPosition(dialog, controls, expectedText);
  return controls.button;
}

void ExpectFrame(HWND dialog, const std::wstring& title) {
  EXPECT_EQ(ClassOf(dialog), DialogClass);
  EXPECT_EQ(Utf8(TextOf(dialog)), Utf8(title)) << "the title";
  EXPECT_TRUE(IsWindowEnabled(dialog));

  const LONG style = GetWindowLongW(dialog, GWL_STYLE);
  const LONG extendedStyle = GetWindowLongW(dialog, GWL_EXSTYLE);
  EXPECT_EQ(style & WS_CAPTION, WS_CAPTION) << "a title bar";
  EXPECT_NE(style & WS_SYSMENU, 0) << "a close box";
  EXPECT_TRUE((style & DS_MODALFRAME) != 0 ||
              (extendedStyle & WS_EX_DLGMODALFRAME) != 0)
      << "a dialog frame";
  EXPECT_EQ(style & WS_THICKFRAME, 0) << "a fixed size";
  EXPECT_EQ(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX), 0)
      << "no minimise or maximise box";
}

void ExpectNoIcon(HWND dialog) {
  EXPECT_EQ(IconOf(dialog, ICON_SMALL), nullptr);
  EXPECT_EQ(IconOf(dialog, ICON_BIG), nullptr);
  EXPECT_EQ(IconOf(dialog, ICON_SMALL2), nullptr);
  EXPECT_EQ(GetClassLongPtrW(dialog, GCLP_HICON), 0u);
  EXPECT_EQ(GetClassLongPtrW(dialog, GCLP_HICONSM), 0u);
}

DialogControls ControlsOf(HWND dialog) {
  std::vector<HWND> buttons;
  std::vector<HWND> texts;
  int controls = 0;
  for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    ++controls;
    const std::wstring name = ClassOf(child);
    const LONG kind = GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK;
    if (lstrcmpiW(name.c_str(), L"Button") == 0) buttons.push_back(child);
    if (lstrcmpiW(name.c_str(), L"Static") == 0) {
      EXPECT_TRUE(kind != SS_ICON && kind != SS_BITMAP) << "an icon is shown";
      texts.push_back(child);
    }
  }
  EXPECT_EQ(controls, 2);
  EXPECT_EQ(texts.size(), 1u);
  EXPECT_EQ(buttons.size(), 1u);
  if (texts.size() != 1 || buttons.size() != 1) return {nullptr, nullptr};
  return {texts.front(), buttons.front()};
}

void ExpectText(HWND text, const std::wstring& expectedText) {
  EXPECT_EQ(Utf8(TextOf(text)), Utf8(expectedText)) << "the message";
}

void ExpectButton(HWND dialog, HWND button) {
  EXPECT_EQ(TextOf(button), L"OK");
  EXPECT_EQ(GetDlgCtrlID(button), IDOK);
  EXPECT_EQ(GetWindowLongW(button, GWL_STYLE) & BS_TYPEMASK, BS_DEFPUSHBUTTON);
  GUITHREADINFO thread = {};
  thread.cbSize = sizeof thread;
  GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &thread);
  EXPECT_EQ(thread.hwndFocus, button) << "the button has the keyboard focus";
  EXPECT_EQ(GetForegroundWindow(), dialog) << "the dialog has the foreground";
}

void ExpectPosition(HWND dialog, const DialogControls& controls,
                    const std::wstring& expectedText) {
  ExpectCentredOnScreen(dialog);
  ExpectLayout(dialog, controls, expectedText);
}
