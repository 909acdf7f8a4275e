// The four exported verbs of an image kind (GetXImageSize, WriteXImage,
// GetXSizeFromImage, ReadXImage), framed once over a layout. An effect states
// the kind as its layout, the check its records pass before they are written,
// the record size a payload asks for and how a record is made ready for the
// fields:
//
//   constexpr auto kParametersImage = KivImage::Kind<KivDownmixParameters>(kParameters, kivDownmixCheckParameters);
//
// and defines each verb on a line of its own with the macros at the end.
//
// Every verb checks its pointer arguments first. The size verb then runs the
// record check; a writer, the size verb; a size query, the header and then the
// payload against the record size; a reader, the size query, then the
// caller's size against it (an image of one size may check the caller's size
// first, then the header and payload), then the record's preparation, then
// the fields.
// Header only, no allocation; any thread, touching only its arguments.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kiv/dsp/KivImageRecord.h"

namespace KivImage {

// The record size of an image of one size: the payload is exactly the
// layout's, the record sizeof(Record).
struct OneSize {};

// The record size of a COMP image of one size: the one `sizeFor(&config,
// size)` answers for the configuration the payload begins with.
template <class SizeFor>
struct Configured {
    SizeFor sizeFor;
};
template <class SizeFor>
Configured(SizeFor) -> Configured<SizeFor>;

// The record size of an image whose head holds a count: `check(head)` refuses
// a count the module does not have, the payload must be as long as the
// head's counts ask, and the record is `recordSize(head)` bytes.
template <class Check, class RecordSize>
struct Counted {
    Check check;
    RecordSize recordSize;
};
template <class Check, class RecordSize>
Counted(Check, RecordSize) -> Counted<Check, RecordSize>;

template <class T>
inline constexpr bool IsConfigured = false;
template <class T>
inline constexpr bool IsConfigured<Configured<T>> = true;
template <class T>
inline constexpr bool IsCounted = false;
template <class C, class R>
inline constexpr bool IsCounted<Counted<C, R>> = true;

// What a reader checks the caller's record size against: the size the image
// asks for, after the image (Needed); or, before the image, the record's own
// size, exactly or at least (an image of one size).
enum class SizeArgument { Needed, ExactFirst, AtLeastFirst };

// Readying a record for its fields: none, or its `size` bytes zeroed.
struct AsIs {
    void operator()(const void*, std::uint64_t, const std::uint8_t*) const noexcept {}
};
struct Zeroed {
    void operator()(void* record, std::uint64_t size, const std::uint8_t*) const noexcept {
        std::memset(record, 0, static_cast<std::size_t>(size));
    }
};

}  // namespace KivImage

// One image kind of an effect and its verbs. `sizer(payload, size)` (or one
// of OneSize, Configured, Counted) gives the record size for a payload behind
// a checked header; `place(record, size, payload)` readies a record of `size`
// bytes for the fields, pointing its arrays, and may refuse it.
template <class Record, class Layout, class Check, class Sizer, class Place>
struct KivImageKind {
    using RecordType = Record;

    Layout layout;
    Check check;
    Sizer sizer;
    Place place;
    KivImage::SizeArgument sizeArgument;

    // GetXImageSize.
    KivModuleResult Size(const Record* record, std::uint64_t* size) const noexcept {
        if (record == nullptr || size == nullptr) return KivResult::NullArgument;
        if (const KivModuleResult r = check(record); r != KivResult::Success) return r;
        *size = layout.ImageSize(*record);
        return KivResult::Success;
    }
    // WriteXImage.
    KivModuleResult Write(std::uint8_t* buffer, const Record* record) const noexcept {
        if (buffer == nullptr) return KivResult::NullArgument;
        std::uint64_t size = 0;
        if (const KivModuleResult r = Size(record, &size); r != KivResult::Success) return r;
        return layout.Write(buffer, size, *record);
    }
    // GetXSizeFromImage.
    KivModuleResult SizeFromImage(const std::uint8_t* image, std::uint64_t length, std::uint64_t* size) const noexcept {
        if (image == nullptr || size == nullptr) return KivResult::NullArgument;
        KivModuleImagePayload payload;
        return Sized(image, length, &payload, size);
    }
    // GetCompiledParametersSizeFromPayload: the record size of a bare payload.
    KivModuleResult SizeFromPayload(const std::uint8_t* payload, std::uint64_t length,
                                    std::uint64_t* size) const noexcept {
        if (payload == nullptr || size == nullptr) return KivResult::NullArgument;
        return PayloadSized({payload, length}, size);
    }
    // ReadXImage into a record of `size` bytes.
    KivModuleResult Read(const std::uint8_t* image, std::uint64_t length, Record* record,
                         std::uint64_t size) const noexcept {
        if (image == nullptr || record == nullptr) return KivResult::NullArgument;
        KivModuleImagePayload payload;
        std::uint64_t needed = sizeof(Record);
        if (sizeArgument == KivImage::SizeArgument::Needed) {
            if (const KivModuleResult r = Checked(image, length, size, &payload); r != KivResult::Success) return r;
            needed = size;
        } else {
            if (sizeArgument == KivImage::SizeArgument::ExactFirst ? size != needed : size < needed) {
                return KivResult::ImageSizeDiffers;
            }
            if (const KivModuleResult r = layout.template Payload<Record>(image, length, &payload);
                r != KivResult::Success) {
                return r;
            }
        }
        return Fill(payload.data, record, needed);
    }
    // ReadXImage into a record the caller sized from the image.
    KivModuleResult Read(const std::uint8_t* image, std::uint64_t length, Record* record) const noexcept {
        if (image == nullptr || record == nullptr) return KivResult::NullArgument;
        KivModuleImagePayload payload;
        std::uint64_t needed = 0;
        if (const KivModuleResult r = Sized(image, length, &payload, &needed); r != KivResult::Success) return r;
        return Fill(payload.data, record, needed);
    }

    // A reader's checks before it touches the record: the header, the payload,
    // then the caller's `size` against the record size the payload asks for.
    KivModuleResult Checked(const std::uint8_t* image, std::uint64_t length, std::uint64_t size,
                            KivModuleImagePayload* payload) const noexcept {
        std::uint64_t needed = 0;
        if (const KivModuleResult r = Sized(image, length, payload, &needed); r != KivResult::Success) return r;
        return needed == size ? KivResult::Success : KivResult::ImageSizeDiffers;
    }
    // The opening of a reader that fills its record itself: the pointers
    // (-1003000), Checked, then the payload's head read into `head`.
    template <class Head>
    KivModuleResult CheckedHead(const std::uint8_t* image, std::uint64_t length, const void* record,
                                std::uint64_t size, KivModuleImagePayload* payload, Head* head) const noexcept {
        if (image == nullptr || record == nullptr) return KivResult::NullArgument;
        if (const KivModuleResult r = Checked(image, length, size, payload); r != KivResult::Success) return r;
        layout.ReadHead(payload->data, head);
        return KivResult::Success;
    }
    // The header, then the record size its payload asks for.
    KivModuleResult Sized(const std::uint8_t* image, std::uint64_t length, KivModuleImagePayload* payload,
                          std::uint64_t* size) const noexcept {
        if (const KivModuleResult r = layout.Header(image, length, payload); r != KivResult::Success) return r;
        return PayloadSized(*payload, size);
    }

private:
    KivModuleResult PayloadSized(const KivModuleImagePayload& payload, std::uint64_t* size) const noexcept {
        if constexpr (std::is_same_v<Sizer, KivImage::OneSize> || KivImage::IsConfigured<Sizer>) {
            if (payload.size != layout.PayloadSize(Record{})) return KivResult::ImageSizeDiffers;
            if constexpr (KivImage::IsConfigured<Sizer>) {
                KivModuleConfig config{};
                kivReadModuleConfig(payload.data, &config);
                return sizer.sizeFor(&config, size);
            } else {
                *size = sizeof(Record);
                return KivResult::Success;
            }
        } else if constexpr (KivImage::IsCounted<Sizer>) {
            Record head{};
            if (const KivModuleResult r = layout.HeadOf(payload, &head); r != KivResult::Success) return r;
            if (const KivModuleResult r = sizer.check(head); r != KivResult::Success) return r;
            if (const KivModuleResult r = layout.PayloadFits(payload, head); r != KivResult::Success) return r;
            *size = sizer.recordSize(head);
            return KivResult::Success;
        } else {
            return sizer(payload, size);
        }
    }

    KivModuleResult Fill(const std::uint8_t* data, Record* record, std::uint64_t size) const noexcept {
        if constexpr (std::is_void_v<decltype(place(record, size, data))>) {
            place(record, size, data);
        } else if (const KivModuleResult r = place(record, size, data); r != KivResult::Success) {
            return r;
        }
        return layout.Read(data, record) ? KivResult::Success : KivResult::ImageSizeDiffers;
    }
};

namespace KivImage {

// The kind of `layout` over records of type Record.
template <class Record, class Layout, class Check, class Sizer = OneSize, class Place = AsIs>
constexpr KivImageKind<Record, Layout, Check, Sizer, Place> Kind(const Layout& layout, Check check, Sizer sizer = {},
                                                                 Place place = {},
                                                                 SizeArgument sizeArgument = SizeArgument::Needed) {
    return {layout, check, sizer, place, sizeArgument};
}

template <class K>
using RecordOf = typename std::remove_cv_t<K>::RecordType;

}  // namespace KivImage

// Each macro below defines one exported verb of an image kind, under the
// name its module header declares (written out in full, so that grep and a
// line breakpoint find it), one line a verb:
//
//   KIV_IMAGE_SIZE_VERB(kParametersImage, kivDownmixGetParametersImageSize)
//   KIV_IMAGE_WRITE_VERB(kParametersImage, kivDownmixWriteParametersImage)
//   KIV_IMAGE_SIZE_QUERY(kParametersImage, kivDownmixGetParametersSizeFromImage)
//   KIV_IMAGE_READ_VERB(kParametersImage, kivDownmixReadParametersImage)
//
// The header's declaration must have the signature the kind gives the verb,
// else the definition does not compile (KIV_DECLARED_AS).
// GetXImageSize and WriteXImage.
#define KIV_IMAGE_SIZE_VERB(kind, name)                                                                            \
    KIV_DECLARED_AS(name, KivModuleResult(const KivImage::RecordOf<decltype(kind)>*, std::uint64_t*) noexcept);    \
    KivModuleResult name(const KivImage::RecordOf<decltype(kind)>* record, std::uint64_t* size) noexcept {         \
        return kind.Size(record, size);                                                                            \
    }
#define KIV_IMAGE_WRITE_VERB(kind, name)                                                                           \
    KIV_DECLARED_AS(name, KivModuleResult(std::uint8_t*, const KivImage::RecordOf<decltype(kind)>*) noexcept);     \
    KivModuleResult name(std::uint8_t* buffer, const KivImage::RecordOf<decltype(kind)>* record) noexcept {        \
        return kind.Write(buffer, record);                                                                         \
    }

// GetXSizeFromImage.
#define KIV_IMAGE_SIZE_QUERY(kind, name)                                                                           \
    KIV_DECLARED_AS(name, KivModuleResult(const std::uint8_t*, std::uint64_t, std::uint64_t*) noexcept);           \
    KivModuleResult name(const std::uint8_t* image, std::uint64_t length, std::uint64_t* size) noexcept {          \
        return kind.SizeFromImage(image, length, size);                                                            \
    }

// ReadXImage, taking the caller's record size; and the reader that takes none
// (a FEAT image's).
#define KIV_IMAGE_READ_VERB(kind, name)                                                                            \
    KIV_DECLARED_AS(name, KivModuleResult(const std::uint8_t*, std::uint64_t, KivImage::RecordOf<decltype(kind)>*, \
                                          std::uint64_t) noexcept);                                                \
    KivModuleResult name(const std::uint8_t* image, std::uint64_t length, KivImage::RecordOf<decltype(kind)>* record, \
                         std::uint64_t size) noexcept {                                                            \
        return kind.Read(image, length, record, size);                                                             \
    }
#define KIV_IMAGE_READ_VERB_UNSIZED(kind, name)                                                                    \
    KIV_DECLARED_AS(name,                                                                                          \
                    KivModuleResult(const std::uint8_t*, std::uint64_t, KivImage::RecordOf<decltype(kind)>*) noexcept); \
    KivModuleResult name(const std::uint8_t* image, std::uint64_t length,                                          \
                         KivImage::RecordOf<decltype(kind)>* record) noexcept {                                    \
        return kind.Read(image, length, record);                                                                   \
    }

// The same verbs of a kind made for an effect's uuid, `kindOf(uuid)`: all but
// the size verb take the uuid first; the size verb uses `ownUuid`.
#define KIV_UUID_IMAGE_SIZE_VERB(kindOf, ownUuid, name)                                                            \
    KIV_DECLARED_AS(name,                                                                                          \
                    KivModuleResult(const KivImage::RecordOf<decltype(kindOf(ownUuid))>*, std::uint64_t*) noexcept); \
    KivModuleResult name(const KivImage::RecordOf<decltype(kindOf(ownUuid))>* record, std::uint64_t* size) noexcept { \
        return kindOf(ownUuid).Size(record, size);                                                                 \
    }
#define KIV_UUID_IMAGE_WRITE_VERB(kindOf, ownUuid, name)                                                           \
    KIV_DECLARED_AS(name, KivModuleResult(const GUID&, std::uint8_t*,                                              \
                                          const KivImage::RecordOf<decltype(kindOf(ownUuid))>*) noexcept);         \
    KivModuleResult name(const GUID& uuid, std::uint8_t* buffer,                                                   \
                         const KivImage::RecordOf<decltype(kindOf(ownUuid))>* record) noexcept {                   \
        return kindOf(uuid).Write(buffer, record);                                                                 \
    }
#define KIV_UUID_IMAGE_SIZE_QUERY(kindOf, ownUuid, name)                                                                  \
    KIV_DECLARED_AS(name, KivModuleResult(const GUID&, const std::uint8_t*, std::uint64_t, std::uint64_t*) noexcept); \
    KivModuleResult name(const GUID& uuid, const std::uint8_t* image, std::uint64_t length,                        \
                         std::uint64_t* size) noexcept {                                                           \
        return kindOf(uuid).SizeFromImage(image, length, size);                                                    \
    }
#define KIV_UUID_IMAGE_READ_VERB(kindOf, ownUuid, name)                                                            \
    KIV_DECLARED_AS(name, KivModuleResult(const GUID&, const std::uint8_t*, std::uint64_t,                         \
                                          KivImage::RecordOf<decltype(kindOf(ownUuid))>*, std::uint64_t) noexcept); \
    KivModuleResult name(const GUID& uuid, const std::uint8_t* image, std::uint64_t length,                        \
                         KivImage::RecordOf<decltype(kindOf(ownUuid))>* record, std::uint64_t size) noexcept {     \
        return kindOf(uuid).Read(image, length, record, size);                                                     \
    }
#define KIV_UUID_IMAGE_READ_VERB_UNSIZED(kindOf, ownUuid, name)                                                    \
    KIV_DECLARED_AS(name, KivModuleResult(const GUID&, const std::uint8_t*, std::uint64_t,                         \
                                          KivImage::RecordOf<decltype(kindOf(ownUuid))>*) noexcept);               \
    KivModuleResult name(const GUID& uuid, const std::uint8_t* image, std::uint64_t length,                        \
                         KivImage::RecordOf<decltype(kindOf(ownUuid))>* record) noexcept {                         \
        return kindOf(uuid).Read(image, length, record);                                                           \
    }
