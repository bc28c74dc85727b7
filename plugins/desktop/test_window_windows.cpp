#include <windows.h>
#include <windowsx.h>

#include <chrono>
#include <cstdlib>

#include "plugins/desktop/test_window.h"

namespace ostrel::plugins::remotedesktop::testing {

namespace {

constexpr wchar_t kClass[] = L"OstrelDesktopTestWindow";
constexpr wchar_t kWindowProp[] = L"OstrelTestWindow";
constexpr wchar_t kEditProcProp[] = L"OstrelEditProc";

HWND hwnd(void* p) { return static_cast<HWND>(p); }

bool isModifier(WPARAM vk) {
  switch (vk) {
    case VK_SHIFT:
    case VK_LSHIFT:
    case VK_RSHIFT:
    case VK_CONTROL:
    case VK_LCONTROL:
    case VK_RCONTROL:
    case VK_MENU:
    case VK_LMENU:
    case VK_RMENU:
    case VK_LWIN:
    case VK_RWIN:
      return true;
    default:
      return false;
  }
}

bool down(int vk) { return (::GetKeyState(vk) & 0x8000) != 0; }

// The modifiers held, as X's state bits (Shift, Control, Mod1, Mod4).
unsigned modifierBits() {
  return (down(VK_SHIFT) ? 1u : 0u) | (down(VK_CONTROL) ? 4u : 0u) | (down(VK_MENU) ? 8u : 0u) |
         (down(VK_LWIN) || down(VK_RWIN) ? 64u : 0u);
}

TestWindow* owner(HWND w) { return static_cast<TestWindow*>(::GetPropW(w, kWindowProp)); }

}  // namespace

// The window procedures reach the TestWindow through a window property; they
// run on the test's thread, inside waitFor's message loop.
struct TestWindowProcs {
  static LRESULT CALLBACK window(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    TestWindow* t = owner(w);
    if (!t) return ::DefWindowProcW(w, msg, wp, lp);
    auto press = [&](unsigned button) {
      POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      ::ClientToScreen(w, &p);
      t->presses.push_back({p.x, p.y, button});
    };
    switch (msg) {
      case WM_LBUTTONDOWN:
        press(1);
        return 0;
      case WM_MBUTTONDOWN:
        press(2);
        return 0;
      case WM_RBUTTONDOWN:
        press(3);
        return 0;
      case WM_MOUSEWHEEL:
      case WM_MOUSEHWHEEL: {
        // Wheel positions are on the screen already; one press per notch.
        int delta = GET_WHEEL_DELTA_WPARAM(wp);
        unsigned button = msg == WM_MOUSEWHEEL ? (delta > 0 ? 4 : 5) : (delta > 0 ? 7 : 6);
        for (int i = 0; i < std::abs(delta) / WHEEL_DELTA; i++) {
          t->presses.push_back({GET_X_LPARAM(lp), GET_Y_LPARAM(lp), button});
        }
        return msg == WM_MOUSEHWHEEL ? TRUE : 0;
      }
      case WM_CLOSE:
        return 0;  // Alt+F4 is one of the keys the tests send: the window stays
      case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = ::BeginPaint(w, &ps);
        t->drawOn(dc);
        ::EndPaint(w, &ps);
        t->paints_++;
        return 0;
      }
      default:
        return ::DefWindowProcW(w, msg, wp, lp);
    }
  }

  // The edit box records keys and characters, then lets the edit control
  // handle them as usual.
  static LRESULT CALLBACK edit(HWND e, UINT msg, WPARAM wp, LPARAM lp) {
    auto base = reinterpret_cast<WNDPROC>(::GetPropW(e, kEditProcProp));
    TestWindow* t = owner(::GetParent(e));
    if (t) {
      switch (msg) {
        case WM_KEYDOWN:
        case WM_SYSKEYDOWN:
          if (!isModifier(wp)) t->keys.push_back({static_cast<unsigned long>(wp), modifierBits()});
          break;
        case WM_CHAR: {
          auto unit = static_cast<wchar_t>(wp);
          if (unit >= 0xD800 && unit < 0xDC00) {
            t->highSurrogate_ = unit;
          } else if (unit >= 0xDC00 && unit < 0xE000 && t->highSurrogate_) {
            t->typed.push_back(0x10000 + ((static_cast<char32_t>(t->highSurrogate_) - 0xD800) << 10) + (unit - 0xDC00));
            t->highSurrogate_ = 0;
          } else if (unit == L'\r') {
            t->typed.push_back(U'\n');
          } else if (unit >= 0x20 || unit == L'\t') {
            t->typed.push_back(unit);
          }
          break;
        }
        default:
          break;
      }
    }
    return ::CallWindowProcW(base, e, msg, wp, lp);
  }
};

TestWindow::TestWindow(int x, int y, int w, int h, std::array<uint32_t, 4> colours) : w_(w), h_(h), colours_(colours) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = TestWindowProcs::window;
  wc.hInstance = instance;
  wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.lpszClassName = kClass;
  ::RegisterClassExW(&wc);  // fails harmlessly when a window before this one registered it
  HWND win = ::CreateWindowExW(WS_EX_TOPMOST, kClass, L"ostrel test window", WS_POPUP, x, y, w, h, nullptr, nullptr,
                               instance, nullptr);
  if (!win) return;
  ::SetPropW(win, kWindowProp, this);
  // A multi-line edit box in the bottom right quadrant, clear of the points
  // the tests look at: it keeps Enter and Tab as text.
  HWND edit = ::CreateWindowExW(0, L"EDIT", L"",
                                WS_CHILD | WS_VISIBLE | WS_BORDER | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN,
                                w / 2 + 20, h - 80, w / 2 - 40, 60, win, nullptr, instance, nullptr);
  if (!edit) {
    ::DestroyWindow(win);
    return;
  }
  ::SetPropW(edit, kEditProcProp,
             reinterpret_cast<HANDLE>(
                 ::SetWindowLongPtrW(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(TestWindowProcs::edit))));
  display_ = win;
  edit_ = edit;
  ::ShowWindow(win, SW_SHOWNORMAL);
  ::UpdateWindow(win);
  // Shown and painted: drawn from here on.
  waitFor([&] { return paints_ > 0 && ::IsWindowVisible(win); });
}

TestWindow::~TestWindow() {
  if (display_) {
    ::RemovePropW(hwnd(display_), kWindowProp);
    ::DestroyWindow(hwnd(display_));
  }
}

void TestWindow::drawOn(void* dc) {
  HDC hdc = static_cast<HDC>(dc);
  if (!painted_.empty()) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w_;
    bi.bmiHeader.biHeight = -h_;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    ::SetDIBitsToDevice(hdc, 0, 0, w_, h_, 0, 0, 0, h_, painted_.data(), &bi, DIB_RGB_COLORS);
    return;
  }
  int hw = w_ / 2, hh = h_ / 2;
  int xs[4] = {0, hw, 0, hw}, ys[4] = {0, 0, hh, hh};
  for (int i = 0; i < 4; i++) {
    uint32_t c = colours_[i];
    HBRUSH b = ::CreateSolidBrush(RGB((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF));
    RECT r{xs[i], ys[i], xs[i] + hw, ys[i] + hh};
    ::FillRect(hdc, &r, b);
    ::DeleteObject(b);
  }
}

void TestWindow::draw() { ::RedrawWindow(hwnd(display_), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW); }

void TestWindow::paint(const std::vector<uint32_t>& pixels) {
  painted_ = pixels;
  int before = paints_;
  draw();
  waitFor([&] { return paints_ > before; });
}

void TestWindow::focus() {
  ::SetForegroundWindow(hwnd(display_));
  ::SetFocus(hwnd(edit_));
  waitFor([&] { return ::GetFocus() == hwnd(edit_); });
}

bool TestWindow::grabKeyboard(bool) { return false; }

std::u32string TestWindow::text() {
  int n = ::GetWindowTextLengthW(hwnd(edit_));
  std::wstring w(static_cast<size_t>(n) + 1, L'\0');
  w.resize(static_cast<size_t>(::GetWindowTextW(hwnd(edit_), w.data(), n + 1)));
  std::u32string out;
  for (size_t i = 0; i < w.size(); i++) {
    char32_t c = w[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < w.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(w[++i]) - 0xDC00);
    } else if (c == U'\r') {
      continue;  // the edit box keeps line breaks as "\r\n"
    }
    out.push_back(c);
  }
  return out;
}

void TestWindow::handle(void* msg) {
  MSG& m = *static_cast<MSG*>(msg);
  ::TranslateMessage(&m);
  ::DispatchMessageW(&m);
}

bool TestWindow::waitFor(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    MSG m;
    while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) handle(&m);
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return cond();
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
  }
}

}  // namespace ostrel::plugins::remotedesktop::testing
