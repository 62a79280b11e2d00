/*
 * Turns one ProgressFrame into pixels. paintProgress() draws into a memory bitmap through
 * drawFrame() and copies the result to the window in a single step. drawFrame() takes its
 * rectangles from progressLayout() and builds each picture from scratch, so no drawing state
 * survives from one paint to the next. GDI handles are held by owning wrappers, and Selection puts
 * the previous object back before those wrappers delete theirs.
 */
#include "ui/progress_painter_win.h"

#include <memory>
#include <type_traits>

#include "platform/text.h"
#include "ui/progress_layout.h"

namespace ulvenor::boot {

namespace {

constexpr COLORREF kBackground = RGB(0x0D, 0x0F, 0x12);
constexpr COLORREF kText = RGB(0xF0, 0xEE, 0xE7);
constexpr COLORREF kMutedText = RGB(0x92, 0x99, 0xA3);
constexpr COLORREF kTrack = RGB(0x1F, 0x23, 0x29);
constexpr COLORREF kFill = RGB(0x7F, 0xBE, 0x90);
constexpr COLORREF kButton = RGB(0x2A, 0x2F, 0x36);
constexpr COLORREF kButtonHovered = RGB(0x36, 0x3C, 0x45);

struct GdiObjectDeleter {
  void operator()(HGDIOBJ object) const { DeleteObject(object); }
};
template <typename Handle>
using GdiObject = std::unique_ptr<std::remove_pointer_t<Handle>, GdiObjectDeleter>;

// Device contexts made by CreateCompatibleDC are released with DeleteDC, not DeleteObject, hence a
// second deleter.
struct DcDeleter {
  void operator()(HDC dc) const { DeleteDC(dc); }
};
using MemoryDc = std::unique_ptr<std::remove_pointer_t<HDC>, DcDeleter>;

// Selects an object into a device context for one scope.
class Selection {
 public:
  // SelectObject returns the object it replaces. The destructor selects that one again, because
  // GDI objects must not be deleted while a device context still holds them.
  Selection(HDC dc, HGDIOBJ object) : dc_(dc), previous_(SelectObject(dc, object)) {}
  ~Selection() { SelectObject(dc_, previous_); }
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;

 private:
  HDC dc_;
  HGDIOBJ previous_;
};

GdiObject<HFONT> makeFont(int size, int weight, double scale) {
  // A negative height asks for the character height without internal leading. Size 14 at scale 1.5
  // gives -21.
  return GdiObject<HFONT>(CreateFontW(-scaledPixels(size, scale), 0, 0, 0, weight, FALSE, FALSE, FALSE,
                                      DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                      CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI"));
}

RECT toRect(const PixelRect& rect) { return RECT{rect.left, rect.top, rect.right, rect.bottom}; }

void fillRect(HDC dc, const RECT& rect, COLORREF colour) {
  GdiObject<HBRUSH> brush(CreateSolidBrush(colour));
  FillRect(dc, &rect, brush.get());
}

// The pen has the brush's colour so that the outline does not show as a border. The selections are
// declared after the handles and so end first, which frees brush and pen only once they are
// deselected.
void fillRoundRect(HDC dc, const PixelRect& rect, int corner, COLORREF colour) {
  GdiObject<HBRUSH> brush(CreateSolidBrush(colour));
  GdiObject<HPEN> pen(CreatePen(PS_SOLID, 1, colour));
  Selection brushSelection(dc, brush.get());
  Selection penSelection(dc, pen.get());
  RoundRect(dc, rect.left, rect.top, rect.right, rect.bottom, corner, corner);
}

void drawText(HDC dc, const std::wstring& text, const PixelRect& where, HFONT font, COLORREF colour,
              UINT alignment) {
  Selection fontSelection(dc, font);
  SetTextColor(dc, colour);
  RECT rect = toRect(where);
  // DT_VCENTER works only together with DT_SINGLELINE. DT_NOPREFIX keeps an ampersand in the text
  // from becoming an underline.
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rect,
            alignment | DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX);
}

void drawBar(HDC dc, const ProgressLayout& layout, const ProgressFrame& frame) {
  fillRoundRect(dc, layout.track, layout.trackCorner, kTrack);
  PixelRect fill = layout.track;
  // A known total grows the fill from the left edge; a total of zero shows the sliding segment,
  // placed by the frame's time.
  if (frame.total > 0) {
    fill.right = fill.left + progressFillWidth(layout.track.width(), frame.done, frame.total, layout.trackCorner);
  } else {
    Segment segment = indeterminateSegment(layout.track.left, layout.track.right, frame.milliseconds);
    fill.left = segment.left;
    fill.right = segment.right;
  }
  if (fill.right > fill.left) fillRoundRect(dc, fill, layout.trackCorner, kFill);
}

void drawFrame(HDC dc, const RECT& client, double scale, const ProgressFrame& frame) {
  const ProgressLayout layout = progressLayout(client.right - client.left, scale);
  GdiObject<HFONT> nameFont = makeFont(26, FW_SEMIBOLD, scale);
  GdiObject<HFONT> textFont = makeFont(14, FW_NORMAL, scale);
  GdiObject<HFONT> smallFont = makeFont(13, FW_NORMAL, scale);

  fillRect(dc, client, kBackground);
  SetBkMode(dc, TRANSPARENT);
  drawText(dc, L"Ulvenor", layout.productName, nameFont.get(), kText, DT_LEFT);
  drawText(dc, frame.title, layout.title, textFont.get(), kMutedText, DT_LEFT);
  drawText(dc, frame.status, layout.status, textFont.get(), kText, DT_LEFT);
  // Byte counts share the status rectangle, right-aligned against the left-aligned status, and
  // need a total above zero.
  if (frame.total > 0) {
    drawText(dc, toWide(byteCountsText(frame.done, frame.total)), layout.status, smallFont.get(), kMutedText,
             DT_RIGHT);
  }
  drawBar(dc, layout, frame);
  if (frame.total > 0) {
    drawText(dc, toWide(percentageText(frame.done, frame.total)), layout.percentage, smallFont.get(),
             kMutedText, DT_LEFT);
  }
  fillRoundRect(dc, layout.button, layout.buttonCorner, frame.buttonHovered ? kButtonHovered : kButton);
  drawText(dc, L"Cancel", layout.button, textFont.get(), kText, DT_CENTER);
}

}  // namespace

void paintProgress(HDC target, const RECT& client, double scale, const ProgressFrame& frame) {
  const int width = client.right - client.left;
  const int height = client.bottom - client.top;
  if (width <= 0 || height <= 0) return;
  MemoryDc memory(CreateCompatibleDC(target));
  // Made from the target, not from the memory context, whose initial bitmap is monochrome and
  // would give a monochrome copy.
  GdiObject<HBITMAP> bitmap(CreateCompatibleBitmap(target, width, height));
  if (!memory || !bitmap) {
    // Without an off-screen surface, drawing directly still beats a blank window.
    drawFrame(target, client, scale, frame);
    return;
  }
  {
    // The inner scope deselects the bitmap before the bitmap and its context are destroyed.
    Selection bitmapSelection(memory.get(), bitmap.get());
    drawFrame(memory.get(), RECT{0, 0, width, height}, scale, frame);
    BitBlt(target, client.left, client.top, width, height, memory.get(), 0, 0, SRCCOPY);
  }
}

}  // namespace ulvenor::boot
