// Controls move single transport chunks between the host and one DSP module
// through the driver interface of one DSP family; a communication object owns
// one control and turns whole messages into chunks and back.
//
// [one thread at a time] Every call is a synchronous driver request on the
// caller's thread; nothing here is shared between threads or locks.
#pragma once

#include <cstdint>
#include <memory>

#include "kiv/offload/DspiMessages.h"
#include "kiv/platform/KernelStreaming.h"

namespace Kiv::Offload {

// Status of control operations.
enum ControlStatus : std::uint32_t {
    ControlDone = 0,
    ControlNotSupported = 1,
    ControlRequestFailed = 2,  // the driver request failed or its reply was malformed
    ControlNoInterface = 4,    // no IKsControl or no device handle
    ControlEventState = 5,     // the change event is in the wrong state for the request
};

inline constexpr GUID kOffloadIdentifier = Kiv::Platform::MakeGuid("00000001-0002-0003-0400-000000000000");
inline constexpr char kChangeEventName[] = "Global\\DSPKIVControlChangeEvent";

inline constexpr std::uint32_t kIntelChunkLimit = 3084;
inline constexpr std::uint32_t kAmdChunkLimit = 2044;
inline constexpr std::uint32_t kNvidiaChunkLimit = 65536;

// Driver-defined property sets and targets.
inline constexpr GUID kIntelPropertySet = Kiv::Platform::MakeGuid("BAE9CE37-AA99-4BC7-9BDF-4CBF3D23E1B9");
inline constexpr GUID kIntelModuleSection = Kiv::Platform::MakeGuid("C18E2F7E-933D-4965-B7D1-1EEF228D2AF3");
inline constexpr GUID kAmdPropertySet = Kiv::Platform::MakeGuid("8207FCBD-C81A-441B-96B5-4A0CF08665AD");
inline constexpr GUID kAcxPropertySet = Kiv::Platform::MakeGuid("C034FDB0-FF75-47C8-AA3C-EE46716B50C6");
inline constexpr GUID kIntelAcxTarget = Kiv::Platform::MakeGuid("59FC0C0E-147E-4DEA-8E01-911023EBFC15");
inline constexpr GUID kAmdAcxTarget = Kiv::Platform::MakeGuid("4A0B7506-F537-4BA7-809A-5DC134E0D7DE");
inline constexpr GUID kPinNodePropertySet = Kiv::Platform::MakeGuid("3A2F82DC-886F-4BAA-9EB4-082B9025C536");
inline constexpr GUID kNvidiaInterfaceClass = Kiv::Platform::MakeGuid("4FA16109-286D-45AB-ACED-04EE47A19725");

// Request sizes of the driver interfaces.
inline constexpr std::uint32_t kIntelChunkBufferSize = 64004;
inline constexpr std::uint32_t kIntelAcxWriteSize = 64128;
inline constexpr std::uint32_t kAmdChunkBufferSize = 2048;
inline constexpr std::uint32_t kAmdAcxReadBufferSize = 4096;
inline constexpr std::uint32_t kAmdAcxWriteLimit = 4172;
inline constexpr std::uint32_t kNvidiaRequestSize = 66056;
inline constexpr std::uint32_t kNvidiaWriteCode = 0x222190;
inline constexpr std::uint32_t kNvidiaReadCode = 0x222194;

// The audio class extension target a driver reports during discovery.
struct AcxTarget {
    GUID uuid{};
    std::uint32_t value = 0;
};

class IKivOffloadControl {
public:
    virtual ~IKivOffloadControl() = default;
    virtual std::uint32_t SendChunk(const TransportChunk& chunk) = 0;
    virtual std::uint32_t ReceiveChunk(std::uint32_t channel, TransportChunk& chunk) = 0;
    virtual std::uint32_t GetState(std::uint8_t* state) = 0;
    virtual std::uint32_t SetState(std::uint8_t state) = 0;
    virtual std::uint32_t GetStatusByte(std::uint8_t* status) = 0;
    virtual std::uint32_t RegisterChangeEvent() = 0;
    virtual std::uint32_t UnregisterChangeEvent() = 0;
    virtual std::uint32_t GetChunkLimit() = 0;
    virtual GUID GetIdentifier() { return kOffloadIdentifier; }
};

// Kernel-streaming control of an Intel DSP module. Holds one reference to
// the IKsControl of the module's topology device.
class KivOffloadControlIntel : public IKivOffloadControl {
public:
    KivOffloadControlIntel(IKsControl* control, std::uint32_t nodeId, const GUID& moduleUuid,
                           std::uint32_t moduleInstanceId);
    ~KivOffloadControlIntel() override;

    std::uint32_t SendChunk(const TransportChunk& chunk) override;
    std::uint32_t ReceiveChunk(std::uint32_t channel, TransportChunk& chunk) override;
    std::uint32_t GetState(std::uint8_t* state) override;
    std::uint32_t SetState(std::uint8_t state) override;
    std::uint32_t GetStatusByte(std::uint8_t* status) override;
    std::uint32_t RegisterChangeEvent() override;
    std::uint32_t UnregisterChangeEvent() override;
    std::uint32_t GetChunkLimit() override { return kIntelChunkLimit; }

protected:
    // The raw driver operations.
    virtual bool WriteChunk(const TransportChunk& chunk);
    virtual bool ReadChunk(std::uint32_t channel, TransportChunk& chunk);
    virtual bool ReadState(std::uint8_t* state);
    virtual bool WriteState(std::uint8_t state);
    virtual bool ReadStatusByte(std::uint8_t* status);
    virtual bool RegisterEvent(HANDLE event);
    virtual bool UnregisterEvent(HANDLE event);
    virtual bool OpenEvent();
    virtual void CloseEvent();

    // The 68-byte head of every request.
    void WriteRequestHead(std::uint8_t* at, std::uint32_t id, std::uint32_t flags) const;
    // A get or set with (part of) a request; false for a negative HRESULT.
    bool Call(std::uint8_t* request, std::uint32_t requestLength, void* data, std::uint32_t dataLength,
              std::uint32_t* returned);
    static bool ParseChunkReply(const std::uint8_t* reply, std::uint32_t returned, std::uint32_t capacity,
                                TransportChunk& chunk);

    IKsControl* m_control;
    std::uint32_t m_nodeId;
    GUID m_moduleUuid;
    std::uint32_t m_moduleInstanceId;
    std::uint32_t m_writeWord = 0;
    std::uint8_t m_flagByte0 = 0;
    std::uint8_t m_flagByte1 = 0;
    HANDLE m_event = nullptr;
};

// The Intel control wrapped for audio class extension drivers.
class KivOffloadControlIntelAcx final : public KivOffloadControlIntel {
public:
    KivOffloadControlIntelAcx(IKsControl* control, std::uint32_t nodeId, const GUID& moduleUuid,
                              std::uint32_t moduleInstanceId, const AcxTarget& target);

protected:
    bool WriteChunk(const TransportChunk& chunk) override;
    bool ReadChunk(std::uint32_t channel, TransportChunk& chunk) override;
    bool ReadState(std::uint8_t* state) override;
    bool WriteState(std::uint8_t state) override;
    bool ReadStatusByte(std::uint8_t* status) override;
    bool RegisterEvent(HANDLE event) override;
    bool UnregisterEvent(HANDLE event) override;

private:
    // ACX header, the plain part of plainLength bytes, `extra` bytes at plain
    // offset extraAt, zero-padded to a multiple of 8.
    std::vector<std::uint8_t> Wrap(std::uint32_t id, std::uint32_t flags, std::uint32_t plainLength,
                                   const void* extra = nullptr, std::uint32_t extraLength = 0,
                                   std::uint32_t extraAt = 0) const;
    AcxTarget m_target;
};

// Kernel-streaming control of an AMD DSP module.
class KivOffloadControlAmd : public IKivOffloadControl {
public:
    KivOffloadControlAmd(IKsControl* control, const GUID& moduleUuid);
    ~KivOffloadControlAmd() override;

    std::uint32_t SendChunk(const TransportChunk& chunk) override;
    std::uint32_t ReceiveChunk(std::uint32_t channel, TransportChunk& chunk) override;
    std::uint32_t GetState(std::uint8_t* state) override;
    std::uint32_t SetState(std::uint8_t) override { return ControlNotSupported; }
    std::uint32_t GetStatusByte(std::uint8_t*) override { return ControlNotSupported; }
    std::uint32_t RegisterChangeEvent() override { return ControlNotSupported; }
    std::uint32_t UnregisterChangeEvent() override { return ControlNotSupported; }
    std::uint32_t GetChunkLimit() override { return kAmdChunkLimit; }

    // The module-status request: true when the call succeeded, with the
    // reply's first word in *present.
    virtual bool QueryModuleStatus(std::uint32_t* present);

protected:
    virtual bool WriteChunk(const TransportChunk& chunk);
    virtual bool ReadChunk(std::uint32_t channel, TransportChunk& chunk);

    IKsControl* m_control;
    GUID m_moduleUuid;
    std::uint32_t m_word = 0;
};

class KivOffloadControlAmdAcx final : public KivOffloadControlAmd {
public:
    KivOffloadControlAmdAcx(IKsControl* control, const GUID& moduleUuid, const AcxTarget& target);
    bool QueryModuleStatus(std::uint32_t* present) override;

protected:
    bool WriteChunk(const TransportChunk& chunk) override;
    bool ReadChunk(std::uint32_t channel, TransportChunk& chunk) override;

private:
    std::vector<std::uint8_t> Head(std::uint32_t operation, std::uint32_t length) const;
    AcxTarget m_target;
};

// A device handle shared by the endpoints that found it and the control;
// closed with CloseHandle when its last owner goes.
using SharedDeviceHandle = std::shared_ptr<void>;
SharedDeviceHandle MakeSharedDeviceHandle(HANDLE handle);
bool IsValidDeviceHandle(const SharedDeviceHandle& handle) noexcept;

// Device I/O control of an NVIDIA DSP component.
class KivOffloadControlNvidia final : public IKivOffloadControl {
public:
    KivOffloadControlNvidia(SharedDeviceHandle device, std::u16string componentName);

    std::uint32_t SendChunk(const TransportChunk& chunk) override;
    std::uint32_t ReceiveChunk(std::uint32_t channel, TransportChunk& chunk) override;
    std::uint32_t GetState(std::uint8_t*) override {
        return IsValidDeviceHandle(m_device) ? ControlDone : ControlNoInterface;
    }
    std::uint32_t SetState(std::uint8_t) override { return ControlNotSupported; }
    std::uint32_t GetStatusByte(std::uint8_t*) override { return ControlNotSupported; }
    std::uint32_t RegisterChangeEvent() override { return ControlNotSupported; }
    std::uint32_t UnregisterChangeEvent() override { return ControlNotSupported; }
    std::uint32_t GetChunkLimit() override { return kNvidiaChunkLimit; }

private:
    SharedDeviceHandle m_device;
    std::u16string m_componentName;
};

// The NVIDIA read request on one device: true when DeviceIoControl succeeded
// (used by the enumerator to probe a component name).
bool NvidiaReadRequest(HANDLE device, std::u16string_view componentName, std::uint32_t channel,
                       std::vector<std::uint8_t>& reply, std::uint32_t* returned);

class IKivOffloadCommunication {
public:
    virtual ~IKivOffloadCommunication() = default;
    // Cuts the message into chunks of the control's limit and sends them in
    // order; stops at the first that fails. 0 bytes: nothing sent, true.
    virtual bool Send(const std::uint8_t* data, std::size_t length) = 0;
    // Reads chunks of the channel until a whole or last one and puts them
    // together; false on a failed chunk, a message that does not fit, or
    // chunks that do not reassemble.
    virtual bool Receive(std::uint32_t channel, std::uint8_t* buffer, std::size_t capacity, std::size_t* length) = 0;
    virtual bool IsReady() { return true; }
    virtual void GetVersion(std::uint32_t version[4]) {
        for (std::uint32_t i = 0; i < 4; ++i) version[i] = i + 1;
    }
    virtual GUID GetIdentifier() { return kOffloadIdentifier; }
};

// One communication class serves every family: Send and Receive are the same.
class KivOffloadCommunication : public IKivOffloadCommunication {
public:
    explicit KivOffloadCommunication(std::unique_ptr<IKivOffloadControl> control) : m_control(std::move(control)) {}
    bool Send(const std::uint8_t* data, std::size_t length) override;
    bool Receive(std::uint32_t channel, std::uint8_t* buffer, std::size_t capacity, std::size_t* length) override;
    IKivOffloadControl* Control() noexcept { return m_control.get(); }

private:
    std::unique_ptr<IKivOffloadControl> m_control;
};
using KivOffloadCommunicationIntel = KivOffloadCommunication;
using KivOffloadCommunicationAmd = KivOffloadCommunication;
using KivOffloadCommunicationNvidia = KivOffloadCommunication;

}  // namespace Kiv::Offload
