// The Windows clipboard: global memory blocks and enhanced metafiles.
#include "base/utf.h"
#include "base/win.h"
#include "typing/ports.h"

#include <cstring>

namespace orv {

namespace {

constexpr std::uint32_t enhMetafile = CF_ENHMETAFILE;

// Holds no state, so correct use depends on call order: the calling thread needs a successful
// open() before empty(), formats(), dataSize(), data() or setData(), and must call close()
// afterwards or other programs stay locked out. registerFormat() and sequence() work without it.
class WinClipboard final : public ClipboardPort {
public:
    bool open() override { return ::OpenClipboard(nullptr) != 0; }
    void close() override { ::CloseClipboard(); }
    bool empty() override { return ::EmptyClipboard() != 0; }
    std::vector<std::uint32_t> formats() override {
        std::vector<std::uint32_t> out;
        // Zero starts the walk and each returned format asks for the next one. Zero also comes
        // back on failure, so an error looks like a shorter or empty list.
        for (UINT f = ::EnumClipboardFormats(0); f != 0; f = ::EnumClipboardFormats(f))
            out.push_back(f);
        return out;
    }
    std::optional<std::size_t> dataSize(std::uint32_t format) override {
        HANDLE h = ::GetClipboardData(format);
        if (!h) return std::nullopt;
        // A metafile handle is not a global memory block, so GlobalSize cannot measure it; asking
        // for the bits without a buffer returns their size.
        if (format == enhMetafile) return ::GetEnhMetaFileBits(static_cast<HENHMETAFILE>(h), 0, nullptr);
        return ::GlobalSize(h);
    }
    std::optional<std::vector<std::uint8_t>> data(std::uint32_t format) override {
        HANDLE h = ::GetClipboardData(format);
        if (!h) return std::nullopt;
        if (format == enhMetafile) {
            auto emf = static_cast<HENHMETAFILE>(h);
            UINT n = ::GetEnhMetaFileBits(emf, 0, nullptr);
            if (n == 0) return std::nullopt;
            std::vector<std::uint8_t> out(n);
            if (::GetEnhMetaFileBits(emf, n, out.data()) != n) return std::nullopt;
            return out;
        }
        // GlobalSize reports the size of the allocation, which can exceed what was asked for, so
        // the copy may end in extra bytes.
        std::size_t n = ::GlobalSize(h);
        const void* p = ::GlobalLock(h);
        if (!p) return std::nullopt;
        std::vector<std::uint8_t> out(n);
        if (n) std::memcpy(out.data(), p, n);
        ::GlobalUnlock(h);
        return out;
    }
    bool setData(std::uint32_t format, std::span<const std::uint8_t> bytes) override {
        if (format == enhMetafile) {
            HENHMETAFILE emf = ::SetEnhMetaFileBits(static_cast<UINT>(bytes.size()), bytes.data());
            if (!emf) return false;
            // Once this succeeds the system owns the metafile and it must not be deleted here;
            // after a failure it is still ours to delete.
            if (::SetClipboardData(format, emf)) return true;
            ::DeleteEnhMetaFile(emf);
            return false;
        }
        // SetClipboardData wants moveable memory, which has to be locked to get a pointer for the
        // copy.
        HGLOBAL g = ::GlobalAlloc(GMEM_MOVEABLE, bytes.size());
        if (!g) return false;
        void* p = ::GlobalLock(g);
        if (!p) {
            ::GlobalFree(g);
            return false;
        }
        if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
        ::GlobalUnlock(g);
        // The clipboard owns the block only once it took it.
        if (::SetClipboardData(format, g)) return true;
        ::GlobalFree(g);
        return false;
    }
    std::uint32_t registerFormat(std::string_view name) override {
        return ::RegisterClipboardFormatW(widen(name).c_str());
    }
    std::uint32_t sequence() override { return ::GetClipboardSequenceNumber(); }
    void sleep(Duration d) override {
        ::Sleep(static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    }
};

} // namespace

ClipboardPort& systemClipboard() {
    static WinClipboard cb;
    return cb;
}

} // namespace orv
