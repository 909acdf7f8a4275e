// A module image's layout said once. An effect states each image as its
// identity (uuid, tag, version) and one function of its fields in order:
//
//   constexpr KivImageLayout kParameters{
//       KivDownmixUuid, KivImageTagParameters, KivDownmixParametersImageVersion,
//       [](auto& f, auto& r) { f(r.crossFadeSmoothing, r.channelMask); }};
//
// and the image's size, writer and reader follow from it: the same function
// runs with a pass that measures, one that writes and one that reads. Plain
// fields are laid out by their type (`f(...)`: a float, a word, the
// configuration, a section, an array of them); a flag, a byte or a word
// written from a field of another type names its kind (`f.Flag(r.enable)`). A field
// that a count sizes names the count (`f.Each(r.filters, r.numFilters, ...)`,
// `f.Bytes(r.data, r.dataSize)`); the fields before the first of them are the
// image's head, which a reader reads first to learn the counts. A count may
// stand twice (`f.Repeat`, in the head only: a reader checks it there), and
// an image may hold another (`f.Embedded`).
//
// Readers check the header, then the payload size against the layout, before
// they read a field: Payload() for an image of one size, Head() and then
// PayloadFits() for one whose counts size it. Header only, no allocation; any
// thread, touching only its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kiv/dsp/BiquadCascade.h"
#include "kiv/dsp/KivModuleImages.h"

namespace KivImage {

// One field given by its type: a float, a 4-byte integer (a word), the
// configuration, a biquad section, or an array of them (of words: a table).
template <class Pass, class T>
constexpr void Field(Pass& pass, T& v) noexcept {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, KivModuleConfig>) {
        pass.Config(v);
    } else if constexpr (std::is_same_v<U, KivBiquadCoefficients>) {
        pass.Section(v);
    } else if constexpr (std::is_array_v<U>) {
        using E = std::remove_all_extents_t<U>;
        if constexpr (std::is_integral_v<E> && sizeof(E) == 4 && std::rank_v<U> == 1) {
            pass.Table(v);
        } else {
            for (auto& e : v) Field(pass, e);
        }
    } else if constexpr (std::is_floating_point_v<U>) {
        pass.Float(v);
    } else {
        pass.Word(v);
    }
}

// Walks a layout's fields in order, touching nothing, to find a Repeat that
// stands after the first counted field: it would be read after the counts
// had sized the payload, so a layout may not have one (see
// KivImageLayout::RepeatsInHead).
class Order {
public:
    template <class... T>
    constexpr void operator()(T&... v) noexcept { (Field(*this, v), ...); }
    template <class T>
    constexpr void Word(const T&) noexcept {}
    template <class T>
    constexpr void Float(const T&) noexcept {}
    template <class T>
    constexpr void Flag(const T&) noexcept {}
    template <class T>
    constexpr void ExactFlag(const T&) noexcept {}
    template <class T>
    constexpr void Byte(const T&) noexcept {}
    constexpr void Config(const KivModuleConfig&) noexcept {}
    constexpr void Section(const KivBiquadCoefficients&) noexcept {}
    template <class T>
    constexpr void Words(const T*, std::uint64_t) noexcept { counted = true; }
    template <class T>
    constexpr void Floats(const T*, std::uint64_t) noexcept { counted = true; }
    template <class T>
    constexpr void Bytes(const T*, std::uint64_t) noexcept { counted = true; }
    template <class T, class Element>
    constexpr void Each(T* const&, std::uint64_t, Element) noexcept { counted = true; }
    template <class T, std::size_t N>
    constexpr void Table(const T (&)[N]) noexcept {}
    template <class T>
    constexpr void Repeat(const T&) noexcept { lateRepeat = lateRepeat || counted; }
    template <class Layout, class T>
    constexpr void Embedded(const Layout&, T* const&) noexcept { counted = true; }

    bool counted = false;
    bool lateRepeat = false;
};

// Measures the payload a layout describes. Before the first counted field it
// also measures the head.
class Measure {
public:
    // Fields in order, each laid out by its type.
    template <class... T>
    void operator()(T&... v) noexcept { (Field(*this, v), ...); }
    template <class T>
    void Word(const T&) noexcept { Add(4); }
    template <class T>
    void Float(const T&) noexcept { Add(4); }
    template <class T>
    void Flag(const T&) noexcept { Add(4); }
    template <class T>
    void ExactFlag(const T&) noexcept { Add(4); }
    template <class T>
    void Byte(const T&) noexcept { Add(4); }
    void Config(const KivModuleConfig&) noexcept { Add(KivModuleConfigImageSize); }
    void Section(const KivBiquadCoefficients&) noexcept { Add(sizeof(KivBiquadCoefficients)); }
    template <class T>
    void Words(const T*, std::uint64_t count) noexcept { Counted(4 * count); }
    template <class T>
    void Floats(const T*, std::uint64_t count) noexcept { Counted(4 * count); }
    template <class T>
    void Bytes(const T*, std::uint64_t count) noexcept { Counted(count); }
    // `count` elements, each laid out by `element`.
    template <class T, class Element>
    void Each(T* const& array, std::uint64_t count, Element element) noexcept {
        Measure one;
        std::remove_cv_t<T> sample{};
        element(one, sample);
        (void)array;
        Counted(one.bytes * count);
    }
    // Words of a fixed-size array of 4-byte values (a record's table).
    template <class T, std::size_t N>
    void Table(const T (&)[N]) noexcept { Add(4 * N); }
    // A count stored a second time.
    template <class T>
    void Repeat(const T&) noexcept { Add(4); }
    // A whole image of `layout` for the record `inner` points at (none: no bytes).
    template <class Layout, class T>
    void Embedded(const Layout& layout, T* const& inner) noexcept {
        Counted(inner != nullptr ? layout.ImageSize(*inner) : 0);
    }

    std::uint64_t bytes = 0;
    std::uint64_t head = 0;

private:
    void Add(std::uint64_t n) noexcept {
        bytes += n;
        if (!counted) head = bytes;
    }
    void Counted(std::uint64_t n) noexcept {
        counted = true;
        bytes += n;
    }
    bool counted = false;
};

// Writes a layout's fields from a record. A flag is written as 1 when it is
// not 0, an exact flag only when it is 1; else as 0.
class Writer {
public:
    // Fields in order, each laid out by its type.
    template <class... T>
    void operator()(T&... v) noexcept { (Field(*this, v), ...); }
    explicit Writer(std::uint8_t* at) noexcept : p(at) {}
    template <class T>
    void Word(const T& v) noexcept {
        static_assert(sizeof(T) == 4 && std::is_integral_v<T>);
        p = kivWriteUInt32(p, static_cast<std::uint32_t>(v));
    }
    void Float(float v) noexcept { p = kivWriteFloat(p, v); }
    template <class T>
    void Flag(const T& v) noexcept { p = kivWriteUInt32(p, v != 0 ? 1u : 0u); }
    template <class T>
    void ExactFlag(const T& v) noexcept { p = kivWriteUInt32(p, v == 1 ? 1u : 0u); }
    // A one-byte field (a bool) as a word that holds its byte.
    template <class T>
    void Byte(const T& v) noexcept {
        static_assert(sizeof(T) == 1);
        std::uint8_t b;
        std::memcpy(&b, &v, 1);
        p = kivWriteUInt32(p, b);
    }
    void Config(const KivModuleConfig& c) noexcept { p = kivWriteModuleConfig(p, &c); }
    void Section(const KivBiquadCoefficients& s) noexcept {
        for (const float v : {s.b0, s.b1, s.b2, s.a1, s.a2}) p = kivWriteFloat(p, v);
    }
    // `count` 32-bit words from the memory at `v`, bit patterns as they are.
    template <class T>
    void Words(const T* v, std::uint64_t count) noexcept {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(v);
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint32_t w;
            std::memcpy(&w, bytes + 4 * i, 4);
            p = kivWriteUInt32(p, w);
        }
    }
    void Floats(const float* v, std::uint64_t count) noexcept { p = kivWriteFloatArray(p, v, count); }
    template <class T>
    void Bytes(const T* v, std::uint64_t count) noexcept {
        if (count != 0) std::memcpy(p, v, count);
        p += count;
    }
    template <class T, class Element>
    void Each(T* const& array, std::uint64_t count, Element element) noexcept {
        for (std::uint64_t i = 0; i < count; ++i) element(*this, array[i]);
    }
    template <class T, std::size_t N>
    void Table(const T (&v)[N]) noexcept { Words(v, N); }
    template <class T>
    void Repeat(const T& v) noexcept { Word(v); }
    template <class Layout, class T>
    void Embedded(const Layout& layout, T* const& inner) noexcept {
        const std::uint64_t size = layout.ImageSize(*inner);
        layout.Write(p, size, *inner);
        p += size;
    }

    std::uint8_t* p;
};

// Reads a layout's fields into a record; the caller has checked that the
// payload holds them. A flag is set only by the word 1. Stopping at the head,
// it reads the fields before the first counted one and leaves the rest.
class Reader {
public:
    // Fields in order, each laid out by its type.
    template <class... T>
    void operator()(T&... v) noexcept { (Field(*this, v), ...); }
    explicit Reader(const std::uint8_t* at, bool headOnly = false) noexcept : p(at), m_headOnly(headOnly) {}
    template <class T>
    void Word(T& v) noexcept {
        static_assert(sizeof(T) == 4 && std::is_integral_v<T>);
        if (!m_stopped) p = kivReadWord(p, &v);
    }
    void Float(float& v) noexcept {
        if (!m_stopped) p = kivReadFloat(p, &v);
    }
    template <class T>
    void Flag(T& v) noexcept {
        if (m_stopped) return;
        std::uint32_t w = 0;
        p = kivReadUInt32(p, &w);
        v = w == 1 ? 1 : 0;
    }
    template <class T>
    void ExactFlag(T& v) noexcept { Flag(v); }
    // The low byte of the word.
    template <class T>
    void Byte(T& v) noexcept {
        static_assert(sizeof(T) == 1);
        if (m_stopped) return;
        std::uint32_t w = 0;
        p = kivReadUInt32(p, &w);
        const std::uint8_t b = static_cast<std::uint8_t>(w & 0xFFu);
        std::memcpy(&v, &b, 1);
    }
    void Config(KivModuleConfig& c) noexcept {
        if (!m_stopped) p = kivReadModuleConfig(p, &c);
    }
    void Section(KivBiquadCoefficients& s) noexcept {
        for (float* v : {&s.b0, &s.b1, &s.b2, &s.a1, &s.a2}) Float(*v);
    }
    template <class T>
    void Words(T* v, std::uint64_t count) noexcept {
        if (Counted()) p = kivReadWordArray(p, v, count);
    }
    void Floats(float* v, std::uint64_t count) noexcept {
        if (Counted()) p = kivReadFloatArray(p, v, count);
    }
    // Copied into `v`; a read-only `v` (a view that points at the payload)
    // passes over them.
    template <class T>
    void Bytes(T* v, std::uint64_t count) noexcept {
        if (!Counted()) return;
        if constexpr (!std::is_const_v<T>) {
            if (count != 0) std::memcpy(v, p, count);
        }
        p += count;
    }
    template <class T, class Element>
    void Each(T* const& array, std::uint64_t count, Element element) noexcept {
        if (!Counted()) return;
        for (std::uint64_t i = 0; i < count; ++i) element(*this, array[i]);
    }
    template <class T, std::size_t N>
    void Table(T (&v)[N]) noexcept {
        if (!m_stopped) p = kivReadWordArray(p, v, N);
    }
    // Read as a word that must equal the count.
    template <class T>
    void Repeat(const T& v) noexcept {
        if (m_stopped) return;
        std::uint32_t again = 0;
        p = kivReadUInt32(p, &again);
        if (again != static_cast<std::uint32_t>(v)) repeatDiffers = true;
    }
    // The fields of an embedded image its reader has checked.
    template <class Layout, class T>
    void Embedded(const Layout& layout, T* const& inner) noexcept {
        if (!Counted()) return;
        if (!layout.Read(p + KivImageHeaderSize, inner)) repeatDiffers = true;
        p += kivImageGetTotalSize(p);
    }

    const std::uint8_t* p;
    bool repeatDiffers = false;  // a repeated count differs from the count

private:
    bool Counted() noexcept {
        if (m_headOnly) m_stopped = true;
        return !m_stopped;
    }
    bool m_headOnly;
    bool m_stopped = false;
};

}  // namespace KivImage

// One image kind of an effect: its identity and the layout of its fields.
template <class Fields>
struct KivImageLayout {
    const GUID& uuid;
    const char (&tag)[4];
    std::uint32_t version;
    Fields fields;

    // Whether every Repeat of the layout stands in the head, where it is read
    // before the counts size anything. A layout whose fields can be walked at
    // compile time (they call only constexpr helpers) and has a Repeat after a
    // counted field does not compile; the reader checks every Repeat it reads
    // in any case (Read, ReadHead).
    template <class Record>
    static constexpr bool RepeatsInHead() noexcept {
        KivImage::Order order;
        Record record{};
        Fields{}(order, record);
        return !order.lateRepeat;
    }
    template <class Record>
    static constexpr bool Walkable = requires { typename std::bool_constant<RepeatsInHead<Record>()>; };
    template <class Record>
    static constexpr void CheckOrder() noexcept {
        if constexpr (Walkable<Record>) {
            static_assert(RepeatsInHead<Record>(), "a Repeat stands in the image's head, before the first counted field");
        }
    }

    // The payload bytes of `record` (its counts as they stand).
    template <class Record>
    std::uint64_t PayloadSize(const Record& record) const noexcept {
        CheckOrder<Record>();
        KivImage::Measure m;
        fields(m, record);
        return m.bytes;
    }
    // The whole image of `record`: header, payload and payload CRC.
    template <class Record>
    std::uint64_t ImageSize(const Record& record) const noexcept {
        return KivImageMinimumSize + PayloadSize(record);
    }
    // The payload bytes before the first counted field.
    template <class Record>
    std::uint64_t HeadSize() const noexcept {
        KivImage::Measure m;
        const Record sample{};
        fields(m, sample);
        return m.head;
    }

    // Writes the image of `record` into the `size` bytes at `buffer`; 0 when
    // exactly `size` bytes were written, else -1005006.
    template <class Record>
    KivModuleResult Write(std::uint8_t* buffer, std::uint64_t size, const Record& record) const noexcept {
        KivImage::Writer w(KivModuleBeginImage(buffer, size, uuid, tag, version));
        fields(w, record);
        return KivModuleFinishImage(buffer, w.p, size);
    }

    // The header of the `length` bytes at `image` (KivModuleReadImageHeader).
    KivModuleResult Header(const std::uint8_t* image, std::uint64_t length,
                           KivModuleImagePayload* payload) const noexcept {
        return KivModuleReadImageHeader(image, length, uuid, tag, version, payload);
    }
    // The header, then a payload of exactly the layout's size for a record
    // of type Record (an image without counted fields).
    template <class Record>
    KivModuleResult Payload(const std::uint8_t* image, std::uint64_t length,
                            KivModuleImagePayload* payload) const noexcept {
        if (const KivModuleResult r = Header(image, length, payload); r != KivResult::Success) return r;
        return payload->size == PayloadSize(Record{}) ? KivResult::Success : KivResult::ImageSizeDiffers;
    }
    // The header, then a payload that holds at least the head, which is read
    // into `head` (its counts among it).
    template <class Record>
    KivModuleResult Head(const std::uint8_t* image, std::uint64_t length, KivModuleImagePayload* payload,
                         Record* head) const noexcept {
        if (const KivModuleResult r = Header(image, length, payload); r != KivResult::Success) return r;
        return HeadOf(*payload, head);
    }
    // The head of a payload behind a checked header: it must hold the head,
    // whose repeated counts must agree.
    template <class Record>
    KivModuleResult HeadOf(const KivModuleImagePayload& payload, Record* head) const noexcept {
        if (payload.size < HeadSize<Record>()) return KivResult::ImageSizeDiffers;
        return ReadHead(payload.data, head) ? KivResult::Success : KivResult::ImageSizeDiffers;
    }
    // The head of a payload known to hold it; false when a repeated count
    // differs from the count.
    template <class Record>
    bool ReadHead(const std::uint8_t* data, Record* head) const noexcept {
        CheckOrder<Record>();
        KivImage::Reader r(data, true);
        fields(r, *head);
        return !r.repeatDiffers;
    }
    // 0 when the payload is as long as the counts of `head` ask, else -1005006.
    template <class Record>
    KivModuleResult PayloadFits(const KivModuleImagePayload& payload, const Record& head) const noexcept {
        return payload.size == PayloadSize(head) ? KivResult::Success : KivResult::ImageSizeDiffers;
    }

    // Payload(), then the record size `sizeFor(&config, size)` answers for
    // the configuration section the payload begins with (a COMP image whose
    // record size is its configuration's).
    template <class Record, class SizeFor>
    KivModuleResult ConfiguredPayload(const std::uint8_t* image, std::uint64_t length, KivModuleImagePayload* payload,
                                      SizeFor sizeFor, std::uint64_t* size) const noexcept {
        if (const KivModuleResult r = Payload<Record>(image, length, payload); r != KivResult::Success) return r;
        KivModuleConfig config{};
        kivReadModuleConfig(payload->data, &config);
        return sizeFor(&config, size);
    }

    // Reads every field of a checked payload into `record`: the head first,
    // so that every count the fields use is the image's own before any field
    // after the head is read. False when a repeated count differs from its
    // count.
    template <class Record>
    [[nodiscard]] bool Read(const std::uint8_t* data, Record* record) const noexcept {
        CheckOrder<Record>();
        KivImage::Reader head(data, true);
        fields(head, *record);
        KivImage::Reader r(data);
        fields(r, *record);
        return !head.repeatDiffers && !r.repeatDiffers;
    }
};
template <class Fields>
KivImageLayout(const GUID&, const char (&)[4], std::uint32_t, Fields) -> KivImageLayout<Fields>;
