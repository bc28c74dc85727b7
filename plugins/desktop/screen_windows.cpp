// Windows: the virtual screen (every monitor, in physical pixels: the
// process declares itself DPI aware), captured by DXGI desktop duplication
// of each output and, where that is not offered (no duplication API, remote
// or basic display drivers, Wine), by a GDI copy of the screen; input
// through SendInput in virtual-screen coordinates.
#include <windows.h>

#include <X11/keysym.h>
#include <d3d11.h>
#include <dxgi1_2.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "core/errors/macros.h"
#include "core/platform/windows_text.h"
#include "plugins/common/display.h"
#include "plugins/desktop/screen.h"

namespace ostrel::plugins::remotedesktop {

namespace {

using platform::win::Narrow;

template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

Rect virtualScreen() {
  return {::GetSystemMetrics(SM_XVIRTUALSCREEN), ::GetSystemMetrics(SM_YVIRTUALSCREEN),
          ::GetSystemMetrics(SM_CXVIRTUALSCREEN), ::GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

std::string hresultText(const char* what, HRESULT hr) {
  return strf("%s: HRESULT 0x%08lx", what, static_cast<unsigned long>(hr));
}

// Physical pixels everywhere: without this, a scaled display reports and
// copies a reduced virtual screen. Per-monitor awareness exists from
// Windows 10 1703; older systems take the system-wide form.
void becomeDpiAware() {
  using SetContextFn = BOOL(WINAPI*)(HANDLE);
  auto setContext = reinterpret_cast<SetContextFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
  if (setContext && setContext(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)))) return;
  ::SetProcessDPIAware();
}

// One output's duplication and where its image goes in the virtual screen.
struct Duplication {
  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
  IDXGIOutputDuplication* dup = nullptr;
  ID3D11Texture2D* staging = nullptr;
  Rect at;  // in virtual-screen pixels
  bool haveFrame = false;

  void reset() {
    release(staging);
    release(dup);
    release(context);
    release(device);
  }
};

// Virtual keys of the desktop key names' keysyms; extended marks the keys
// that sit outside the main block (their scan codes carry the E0 prefix).
struct VirtualKey {
  WORD vk = 0;
  bool extended = false;
};

VirtualKey virtualKey(Keysym sym) {
  if (sym >= XK_a && sym <= XK_z) return {static_cast<WORD>('A' + (sym - XK_a))};
  if (sym >= XK_0 && sym <= XK_9) return {static_cast<WORD>('0' + (sym - XK_0))};
  if (sym >= XK_F1 && sym <= XK_F12) return {static_cast<WORD>(VK_F1 + (sym - XK_F1))};
  switch (sym) {
    case XK_Control_L:
      return {VK_LCONTROL};
    case XK_Shift_L:
      return {VK_LSHIFT};
    case XK_Alt_L:
      return {VK_LMENU};
    case XK_Super_L:
      return {VK_LWIN, true};
    case XK_Return:
      return {VK_RETURN};
    case XK_Tab:
      return {VK_TAB};
    case XK_space:
      return {VK_SPACE};
    case XK_Escape:
      return {VK_ESCAPE};
    case XK_BackSpace:
      return {VK_BACK};
    case XK_Delete:
      return {VK_DELETE, true};
    case XK_Home:
      return {VK_HOME, true};
    case XK_End:
      return {VK_END, true};
    case XK_Prior:
      return {VK_PRIOR, true};
    case XK_Next:
      return {VK_NEXT, true};
    case XK_Up:
      return {VK_UP, true};
    case XK_Down:
      return {VK_DOWN, true};
    case XK_Left:
      return {VK_LEFT, true};
    case XK_Right:
      return {VK_RIGHT, true};
    default:
      return {};
  }
}

INPUT keyInput(VirtualKey k, bool down) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = k.vk;
  in.ki.wScan = static_cast<WORD>(::MapVirtualKeyW(k.vk, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = (down ? 0 : KEYEVENTF_KEYUP) | (k.extended ? KEYEVENTF_EXTENDEDKEY : 0);
  return in;
}

INPUT unicodeInput(wchar_t unit, bool down) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wScan = unit;
  in.ki.dwFlags = KEYEVENTF_UNICODE | (down ? 0 : KEYEVENTF_KEYUP);
  return in;
}

Result<> send(std::vector<INPUT>& inputs, const char* what) {
  if (inputs.empty()) return {};
  UINT sent = ::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  if (sent != inputs.size()) return fail(wrapf(platform::win::LastError(), "%s: SendInput", what));
  return {};
}

}  // namespace

struct Screen::State {
  State() { becomeDpiAware(); }
  ~State() {
    dropDuplication();
    dropGdi();
  }

  Result<ImageView> captureDxgi(const Rect& screen);
  Result<ImageView> captureGdi(const Rect& screen);
  Result<> startDuplication(const Rect& screen);
  void dropDuplication() {
    for (auto& d : outputs) d.reset();
    outputs.clear();
  }
  void dropGdi() {
    if (memDc) {
      ::SelectObject(memDc, oldBitmap);
      ::DeleteDC(memDc);
    }
    if (bitmap) ::DeleteObject(bitmap);
    memDc = nullptr;
    bitmap = nullptr;
    bits = nullptr;
  }
  // A pointer position in the virtual screen as SendInput's absolute
  // coordinates (0-65535 across the virtual screen). A quarter pixel in, so
  // that the system's scaling, rounding down or to the nearest, lands on x.
  INPUT pointerAt(int x, int y, DWORD flags) const {
    Rect v = virtualScreen();
    INPUT in{};
    in.type = INPUT_MOUSE;
    auto norm = [](int p, int size) {
      return static_cast<LONG>((static_cast<int64_t>(4 * p + 1) * 65535) /
                               (4 * static_cast<int64_t>(std::max(size, 1))));
    };
    in.mi.dx = norm(x, v.w);
    in.mi.dy = norm(y, v.h);
    in.mi.dwFlags = flags | MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
    return in;
  }

  // DXGI: the outputs being duplicated, into the composed image; off for
  // good once the system has said it offers no duplication.
  std::vector<Duplication> outputs;
  bool dxgiUnsupported = false;
  Rect composedFor;
  Image composed;

  // GDI: a top-down 32-bit DIB section the size of the virtual screen.
  HDC memDc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ oldBitmap = nullptr;
  void* bits = nullptr;
  Rect gdiFor;
};

Screen::Screen() : s_(std::make_unique<State>()) {}
Screen::~Screen() = default;

Result<> Screen::available() {
  if (currentDisplayServer() != DisplayServer::windows) {
    return fail("no interactive desktop: this process runs in a non-interactive window station (a service)");
  }
  return {};
}

Result<> Screen::unlocked() {
  // The lock screen, the secure desktop of an elevation prompt and the
  // sign-in screen are other desktops than the user's ("Default"), and
  // a user's program may not even open them.
  HDESK input = ::OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
  if (!input) return fail("the screen is locked: the input desktop cannot be opened");
  wchar_t name[64] = {};
  BOOL named = ::GetUserObjectInformationW(input, UOI_NAME, name, sizeof name - sizeof(wchar_t), nullptr);
  ::CloseDesktop(input);
  if (named && ::_wcsicmp(name, L"Default") != 0) {
    return fail("the screen is locked: the input desktop is " + Narrow(name));
  }
  return {};
}

Result<> Screen::inputAvailable() { return {}; }

std::pair<int, int> Screen::size() const {
  Rect v = virtualScreen();
  return {v.w, v.h};
}

Result<ImageView> Screen::capture() {
  Rect screen = virtualScreen();
  if (screen.w <= 0 || screen.h <= 0) return fail("capture the screen: no screen size");
  if (!s_->dxgiUnsupported) {
    auto shot = s_->captureDxgi(screen);
    if (shot) return shot;
    // Lost access (a desktop switch, a mode change) or a passing failure:
    // this capture goes through GDI, the next one tries DXGI afresh.
    s_->dropDuplication();
  }
  return s_->captureGdi(screen);
}

Result<> Screen::State::startDuplication(const Rect& screen) {
  IDXGIFactory1* factory = nullptr;
  HRESULT hr = ::CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) {
    dxgiUnsupported = true;
    return fail(hresultText("CreateDXGIFactory1", hr));
  }
  Result<> result;
  IDXGIAdapter1* adapter = nullptr;
  for (UINT a = 0; result && factory->EnumAdapters1(a, &adapter) != DXGI_ERROR_NOT_FOUND; a++) {
    IDXGIOutput* output = nullptr;
    for (UINT o = 0; result && adapter->EnumOutputs(o, &output) != DXGI_ERROR_NOT_FOUND; o++) {
      DXGI_OUTPUT_DESC desc{};
      output->GetDesc(&desc);
      IDXGIOutput1* output1 = nullptr;
      if (!desc.AttachedToDesktop ||
          FAILED(output->QueryInterface(__uuidof(IDXGIOutput1), reinterpret_cast<void**>(&output1)))) {
        release(output);
        continue;
      }
      if (desc.Rotation != DXGI_MODE_ROTATION_IDENTITY && desc.Rotation != DXGI_MODE_ROTATION_UNSPECIFIED) {
        // A rotated output's image comes unrotated: GDI copies it as shown.
        dxgiUnsupported = true;
        result = fail("rotated output");
      }
      Duplication d;
      d.at = {desc.DesktopCoordinates.left - screen.x, desc.DesktopCoordinates.top - screen.y,
              desc.DesktopCoordinates.right - desc.DesktopCoordinates.left,
              desc.DesktopCoordinates.bottom - desc.DesktopCoordinates.top};
      if (result) {
        hr = ::D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr,
                                 0, D3D11_SDK_VERSION, &d.device, nullptr, &d.context);
        if (FAILED(hr)) {
          dxgiUnsupported = true;  // no Direct3D 11 device for the output's adapter
          result = fail(hresultText("D3D11CreateDevice", hr));
        }
      }
      if (result) {
        hr = output1->DuplicateOutput(d.device, &d.dup);
        if (FAILED(hr)) {
          // Not offered at all (Wine, remote sessions, old systems): GDI
          // from now on. Other failures (another desktop shown, too many
          // duplications) may pass.
          if (hr == E_NOTIMPL || hr == DXGI_ERROR_UNSUPPORTED || hr == E_NOINTERFACE) dxgiUnsupported = true;
          result = fail(hresultText("DuplicateOutput", hr));
        }
      }
      if (result) {
        outputs.push_back(d);
      } else {
        d.reset();
      }
      release(output1);
      release(output);
    }
    release(adapter);
  }
  release(factory);
  if (result && outputs.empty()) {
    dxgiUnsupported = true;
    result = fail("no output attached to the desktop");
  }
  return result;
}

Result<ImageView> Screen::State::captureDxgi(const Rect& screen) {
  if (!outputs.empty() && composedFor != screen) dropDuplication();
  if (outputs.empty()) {
    OSTREL_TRY(startDuplication(screen));
    composedFor = screen;
    composed.width = screen.w;
    composed.height = screen.h;
    composed.pixels.assign(static_cast<size_t>(screen.w) * screen.h, 0);
  }
  for (auto& d : outputs) {
    DXGI_OUTDUPL_FRAME_INFO info{};
    IDXGIResource* resource = nullptr;
    // An output that has shown nothing new since the last frame times out
    // at once and keeps its image; the first frame of a duplication holds
    // the whole desktop and may take a moment.
    HRESULT hr = d.dup->AcquireNextFrame(d.haveFrame ? 0 : 500, &info, &resource);
    if (hr == DXGI_ERROR_WAIT_TIMEOUT && d.haveFrame) continue;
    if (FAILED(hr)) return fail(hresultText("AcquireNextFrame", hr));
    ID3D11Texture2D* texture = nullptr;
    hr = resource->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&texture));
    release(resource);
    if (FAILED(hr)) {
      d.dup->ReleaseFrame();
      return fail(hresultText("frame texture", hr));
    }
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    if (!d.staging) {
      D3D11_TEXTURE2D_DESC s = desc;
      s.Usage = D3D11_USAGE_STAGING;
      s.BindFlags = 0;
      s.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
      s.MiscFlags = 0;
      s.MipLevels = 1;
      s.ArraySize = 1;
      s.SampleDesc = {1, 0};
      hr = d.device->CreateTexture2D(&s, nullptr, &d.staging);
      if (FAILED(hr)) {
        release(texture);
        d.dup->ReleaseFrame();
        return fail(hresultText("staging texture", hr));
      }
    }
    d.context->CopyResource(d.staging, texture);
    release(texture);
    D3D11_MAPPED_SUBRESOURCE map{};
    hr = d.context->Map(d.staging, 0, D3D11_MAP_READ, 0, &map);
    if (SUCCEEDED(hr)) {
      // B8G8R8A8: the 0x00RRGGBB words of the image, alpha ignored.
      int w = std::min<int>(static_cast<int>(desc.Width), screen.w - d.at.x);
      int h = std::min<int>(static_cast<int>(desc.Height), screen.h - d.at.y);
      for (int y = 0; y < h && d.at.x >= 0 && d.at.y >= 0; y++) {
        std::memcpy(composed.pixels.data() + static_cast<size_t>(d.at.y + y) * screen.w + d.at.x,
                    static_cast<const uint8_t*>(map.pData) + static_cast<size_t>(y) * map.RowPitch,
                    static_cast<size_t>(std::max(w, 0)) * 4);
      }
      d.context->Unmap(d.staging, 0);
      d.haveFrame = true;
    }
    d.dup->ReleaseFrame();
    if (FAILED(hr)) return fail(hresultText("map the frame", hr));
  }
  return composed.view();
}

Result<ImageView> Screen::State::captureGdi(const Rect& screen) {
  if (memDc && gdiFor != screen) dropGdi();
  HDC screenDc = ::GetDC(nullptr);
  if (!screenDc) return fail("capture the screen: no screen device context");
  if (!memDc) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = screen.w;
    bi.bmiHeader.biHeight = -screen.h;  // top-down rows
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    memDc = ::CreateCompatibleDC(screenDc);
    bitmap = memDc ? ::CreateDIBSection(screenDc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
    if (!memDc || !bitmap || !bits) {
      ::ReleaseDC(nullptr, screenDc);
      dropGdi();
      return fail("capture the screen: no bitmap of the screen's size");
    }
    oldBitmap = ::SelectObject(memDc, bitmap);
    gdiFor = screen;
  }
  // CAPTUREBLT takes layered (translucent) windows along.
  BOOL copied = ::BitBlt(memDc, 0, 0, screen.w, screen.h, screenDc, screen.x, screen.y, SRCCOPY | CAPTUREBLT);
  DWORD err = ::GetLastError();
  ::ReleaseDC(nullptr, screenDc);
  if (!copied) return fail(wrapf(platform::win::SystemError(err), "capture the screen: BitBlt"));
  ::GdiFlush();
  return ImageView{static_cast<const uint32_t*>(bits), screen.w, screen.h, screen.w};
}

Result<> Screen::move(int x, int y) {
  std::vector<INPUT> in{s_->pointerAt(x, y, 0)};
  return send(in, "move the pointer");
}

Result<> Screen::click(int x, int y, Button b, int count) {
  DWORD down = b == Button::left     ? MOUSEEVENTF_LEFTDOWN
               : b == Button::middle ? MOUSEEVENTF_MIDDLEDOWN
                                     : MOUSEEVENTF_RIGHTDOWN;
  DWORD up = b == Button::left ? MOUSEEVENTF_LEFTUP : b == Button::middle ? MOUSEEVENTF_MIDDLEUP : MOUSEEVENTF_RIGHTUP;
  // One batch: nothing else's input lands between the moves and the
  // presses, and two clicks in it are a double click.
  std::vector<INPUT> in{s_->pointerAt(x, y, 0)};
  for (int i = 0; i < count; i++) {
    in.push_back(s_->pointerAt(x, y, down));
    in.push_back(s_->pointerAt(x, y, up));
  }
  return send(in, "click");
}

Result<> Screen::scroll(int x, int y, int dx, int dy) {
  std::vector<INPUT> in{s_->pointerAt(x, y, 0)};
  auto steps = [&](int n, DWORD flag, int sign) {
    for (int i = 0; i < std::abs(n); i++) {
      INPUT w{};
      w.type = INPUT_MOUSE;
      w.mi.dwFlags = flag;
      w.mi.mouseData = static_cast<DWORD>(sign * (n < 0 ? -1 : 1) * WHEEL_DELTA);
      in.push_back(w);
    }
  };
  // The wheel turned towards the user (negative) scrolls down; the tilt
  // wheel to the right (positive) scrolls right.
  steps(dy, MOUSEEVENTF_WHEEL, -1);
  steps(dx, MOUSEEVENTF_HWHEEL, 1);
  return send(in, "scroll");
}

Result<> Screen::type(const std::u32string& text) {
  std::vector<INPUT> in;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') continue;  // one line break
    Keysym sym = keysymFor(text[i]);
    if (sym == 0) continue;
    if (sym == XK_Return || sym == XK_Tab) {
      // Keys, as a user types them: many programs act on the key, not on
      // the character.
      VirtualKey k = virtualKey(sym);
      in.push_back(keyInput(k, true));
      in.push_back(keyInput(k, false));
      continue;
    }
    char32_t c = text[i];
    wchar_t units[2];
    int n = 1;
    if (c >= 0x10000) {
      units[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      units[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
      n = 2;
    } else {
      units[0] = static_cast<wchar_t>(c);
    }
    for (int u = 0; u < n; u++) {
      in.push_back(unicodeInput(units[u], true));
      in.push_back(unicodeInput(units[u], false));
    }
  }
  return send(in, "type text");
}

Result<> Screen::key(const KeyCombo& combo) {
  std::vector<INPUT> in;
  std::vector<VirtualKey> held;
  for (Keysym m : combo.modifiers) {
    VirtualKey k = virtualKey(m);
    if (!k.vk) return fail("no virtual key for a modifier");
    in.push_back(keyInput(k, true));
    held.push_back(k);
  }
  VirtualKey k = virtualKey(combo.key);
  if (!k.vk) return fail("no virtual key for this key");
  in.push_back(keyInput(k, true));
  in.push_back(keyInput(k, false));
  for (auto it = held.rbegin(); it != held.rend(); ++it) in.push_back(keyInput(*it, false));
  return send(in, "press keys");
}

// The host made the pipe; its size is the host's to choose.
void enlargeOutputPipe(int) {}

}  // namespace ostrel::plugins::remotedesktop
