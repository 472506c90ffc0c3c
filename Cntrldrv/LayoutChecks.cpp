/*++
Module: LayoutChecks.cpp
    The layouts of the records this driver shares with others: the platform
    records it shares with the kernel, the I/O manager and the USB stack, as
    the Windows headers define them, and the system's own records whose
    layout follows the word size, which it shares with the audio driver. The
    driver fills and reads these fields at these offsets. Each number is
    given for 64-bit and 32-bit Windows, where they differ; this file is
    compiled in every build of the driver (the simulated machine's and both
    Windows word sizes'), so a declaration that drifts from the platform's
    or from the other driver's fails to compile. No code.
--*/
#include <wdm.h>

#include <cstddef>
#include <type_traits>

#include <usb.h>
#include <usbioctl.h>
extern "C" {
#include <usbdlib.h>
}

#include "ControlProtocol.h"
#include "LinkDispatch.h"
#include "SettingsRecord.h"
#include "SharedRing.h"

namespace {

// A layout number of this build's word size: the 64-bit one or the 32-bit one.
constexpr size_t byWord(size_t wide, size_t narrow) { return sizeof(void*) == 8 ? wide : narrow; }

}  // namespace

// ---------------------------------------------------------------------------
// Types and routines whose declarations the driver depends on
// ---------------------------------------------------------------------------
static_assert(std::is_same_v<CCHAR, char>);
// KPROCESSOR_MODE is one byte, which is why the IRP's RequestorMode at 64 (32-bit: 32) is followed
// directly by PendingReturned at 65 (33) in the IRP checks below.
static_assert(std::is_same_v<KPROCESSOR_MODE, CCHAR>);
// KernelMode and UserMode are pinned to 0 and 1, so either value fits in a one-byte processor mode
// and a stored mode compares equal to the constant.
static_assert(std::is_same_v<decltype(KernelMode), MODE> && KernelMode == 0 && UserMode == 1);
// ULONG and LONG stay 4 bytes in both builds, so the 4-byte fields checked below keep their size
// and only pointer-sized fields change.
static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4);
// These three grow with the word size, and every byWord pair below follows from them: for example,
// a pointer after a 4-byte field moves from offset 4 to offset 8 on 64-bit, because of alignment.
static_assert(sizeof(ULONG_PTR) == byWord(8, 4) && sizeof(SIZE_T) == byWord(8, 4) && sizeof(PVOID) == byWord(8, 4));
// KSPIN_LOCK is pointer-sized, so a record holding a spin lock changes size between the two
// builds, while WCHAR, BOOLEAN and KIRQL keep theirs.
static_assert(sizeof(WCHAR) == 2 && sizeof(BOOLEAN) == 1 && sizeof(KIRQL) == 1 && sizeof(KSPIN_LOCK) == byWord(8, 4));
// The probes raise; they return nothing (UserAccess.cpp).
static_assert(std::is_same_v<decltype(ProbeForRead(nullptr, 0, 1)), void>);
static_assert(std::is_same_v<decltype(ProbeForWrite(nullptr, 0, 1)), void>);
// The internal submit code is pinned to its literal value; a header set that defines it
// differently stops the build.
static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x00220003);

// ---------------------------------------------------------------------------
// USB descriptors and requests (usb.h, usbspec.h)
// ---------------------------------------------------------------------------
static_assert(sizeof(URB) == byWord(152, 96));
// Length and Function take two bytes each and Status four, so the device handle lands at 8;
// UsbdFlags follows it at 16 (12) and ends at 20 (16), and the 64-bit header is padded to 24 so
// the next pointer stays aligned.
static_assert(sizeof(_URB_HEADER) == byWord(24, 16));
static_assert(offsetof(_URB_HEADER, Length) == 0);
static_assert(offsetof(_URB_HEADER, Function) == 2);
static_assert(offsetof(_URB_HEADER, Status) == 4);
static_assert(offsetof(_URB_HEADER, UsbdDeviceHandle) == 8);
static_assert(offsetof(_URB_HEADER, UsbdFlags) == byWord(16, 12));
static_assert(sizeof(_URB_ISOCH_TRANSFER) == byWord(152, 96));
// The request fields begin where the header ends, at 24 (32-bit: 16).
static_assert(offsetof(_URB_ISOCH_TRANSFER, PipeHandle) == byWord(24, 16));
static_assert(offsetof(_URB_ISOCH_TRANSFER, TransferFlags) == byWord(32, 20));
static_assert(offsetof(_URB_ISOCH_TRANSFER, TransferBufferLength) == byWord(36, 24));
static_assert(offsetof(_URB_ISOCH_TRANSFER, TransferBuffer) == byWord(40, 28));
static_assert(offsetof(_URB_ISOCH_TRANSFER, TransferBufferMDL) == byWord(48, 32));
static_assert(offsetof(_URB_ISOCH_TRANSFER, UrbLink) == byWord(56, 36));
// Eight pointer slots separate the end of UrbLink from StartFrame: 128 - 64 = 64 bytes on 64-bit
// and 72 - 40 = 32 bytes on 32-bit.
static_assert(offsetof(_URB_ISOCH_TRANSFER, StartFrame) == byWord(128, 72));
static_assert(offsetof(_URB_ISOCH_TRANSFER, NumberOfPackets) == byWord(132, 76));
static_assert(offsetof(_URB_ISOCH_TRANSFER, ErrorCount) == byWord(136, 80));
// IsoPacket is the last field, so the descriptors form an array that runs past the nominal record;
// packet i starts at 140 + 12i (32-bit: 84 + 12i). Eight packets on 64-bit therefore end at 140 +
// 96 = 236.
static_assert(offsetof(_URB_ISOCH_TRANSFER, IsoPacket) == byWord(140, 84));
// These are three 4-byte fields with no pointers, so one layout serves both builds; Offset is
// measured into the transfer buffer, and Length and Status are per packet.
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);
static_assert(offsetof(USBD_ISO_PACKET_DESCRIPTOR, Offset) == 0);
static_assert(offsetof(USBD_ISO_PACKET_DESCRIPTOR, Length) == 4);
static_assert(offsetof(USBD_ISO_PACKET_DESCRIPTOR, Status) == 8);
// The descriptor request uses the same buffer-field offsets as the isochronous request, 36 through
// 56 (24 through 36).
static_assert(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) == byWord(136, 80));
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferLength) == byWord(36, 24));
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, TransferBuffer) == byWord(40, 28));
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferMDL) == byWord(48, 32));
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, UrbLink) == byWord(56, 36));
// After the host controller area ends at 128 (72), two bytes precede Index; DescriptorType and the
// two-byte LanguageId follow it with no padding.
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, Index) == byWord(130, 74));
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, DescriptorType) == byWord(131, 75));
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, LanguageId) == byWord(132, 76));
// The configuration request carries one interface record inline: Interface at 40 plus 48 bytes
// gives 88 on 64-bit, and 24 plus 36 gives 60 on 32-bit.
static_assert(sizeof(_URB_SELECT_CONFIGURATION) == byWord(88, 60));
static_assert(offsetof(_URB_SELECT_CONFIGURATION, ConfigurationDescriptor) == byWord(24, 16));
static_assert(offsetof(_URB_SELECT_CONFIGURATION, ConfigurationHandle) == byWord(32, 20));
static_assert(offsetof(_URB_SELECT_CONFIGURATION, Interface) == byWord(40, 24));
// Likewise, one inline interface record: 32 + 48 = 80 and 20 + 36 = 56.
static_assert(sizeof(_URB_SELECT_INTERFACE) == byWord(80, 56));
static_assert(offsetof(_URB_SELECT_INTERFACE, ConfigurationHandle) == byWord(24, 16));
static_assert(offsetof(_URB_SELECT_INTERFACE, Interface) == byWord(32, 20));
// Its request fields start right after the host controller area: RequestTypeReservedBits at 128
// (72), then Request one byte later, then the two-byte Value and Index.
static_assert(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == byWord(136, 80));
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferFlags) == byWord(32, 20));
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferBufferLength) == byWord(36, 24));
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferBuffer) == byWord(40, 28));
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferBufferMDL) == byWord(48, 32));
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, UrbLink) == byWord(56, 36));
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, RequestTypeReservedBits) == byWord(128, 72));
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Request) == byWord(129, 73));
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Value) == byWord(130, 74));
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Index) == byWord(132, 76));
static_assert(sizeof(_URB_PIPE_REQUEST) == byWord(40, 24));
static_assert(offsetof(_URB_PIPE_REQUEST, PipeHandle) == byWord(24, 16));
// The interface record holds one pipe record inline: Pipes at 24 plus 24 bytes gives 48, and 16
// plus 20 gives 36 on 32-bit.
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == byWord(48, 36));
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Length) == 0);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, InterfaceNumber) == 2);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, AlternateSetting) == 3);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Class) == 4);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, InterfaceHandle) == 8);
// NumberOfPipes follows the pointer-sized InterfaceHandle at 8, so it moves from 12 to 16 on
// 64-bit.
static_assert(offsetof(USBD_INTERFACE_INFORMATION, NumberOfPipes) == byWord(16, 12));
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == byWord(24, 16));
static_assert(sizeof(USBD_PIPE_INFORMATION) == byWord(24, 20));
static_assert(offsetof(USBD_PIPE_INFORMATION, MaximumPacketSize) == 0);
static_assert(offsetof(USBD_PIPE_INFORMATION, EndpointAddress) == 2);
static_assert(offsetof(USBD_PIPE_INFORMATION, Interval) == 3);
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeType) == 4);
// The four small fields fill bytes 0 to 7, so the handle starts at 8 in both builds; only the
// fields after it move.
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeHandle) == 8);
static_assert(offsetof(USBD_PIPE_INFORMATION, MaximumTransferSize) == byWord(16, 12));
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeFlags) == byWord(20, 16));
// Each entry holds two pointers, so entries in an array of them lie 16 (8) bytes apart.
static_assert(sizeof(USBD_INTERFACE_LIST_ENTRY) == byWord(16, 8));
static_assert(offsetof(USBD_INTERFACE_LIST_ENTRY, InterfaceDescriptor) == 0);
static_assert(offsetof(USBD_INTERFACE_LIST_ENTRY, Interface) == byWord(8, 4));
// USB descriptors are packed byte records, so each has a single size with no word-size variant;
// iSerialNumber at 16 is the second-to-last byte of the 18.
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idVendor) == 8);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, iSerialNumber) == 16);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength) == 2);
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, bNumInterfaces) == 4);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(offsetof(USB_INTERFACE_DESCRIPTOR, bInterfaceNumber) == 2);
static_assert(offsetof(USB_INTERFACE_DESCRIPTOR, bAlternateSetting) == 3);
static_assert(offsetof(USB_INTERFACE_DESCRIPTOR, bNumEndpoints) == 4);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
static_assert(offsetof(USB_ENDPOINT_DESCRIPTOR, bEndpointAddress) == 2);
static_assert(offsetof(USB_ENDPOINT_DESCRIPTOR, wMaxPacketSize) == 4);
// The size counts the two header bytes and a single WCHAR; longer strings run past it.
static_assert(sizeof(USB_STRING_DESCRIPTOR) == 4);

// ---------------------------------------------------------------------------
// I/O manager records (wdm.h)
// ---------------------------------------------------------------------------
static_assert(sizeof(IO_STACK_LOCATION) == byWord(72, 36));
// The Parameters union follows four one-byte fields and is pointer-aligned: 8 on 64-bit, 4 on
// 32-bit.
static_assert(offsetof(IO_STACK_LOCATION, Parameters) == byWord(8, 4));
// On 64-bit each DeviceIoControl ULONG takes an 8-byte slot, so the lengths and the code sit 8
// apart (8, 16, 24); on 32-bit they sit 4 apart (4, 8, 12).
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.OutputBufferLength) == byWord(8, 4));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.InputBufferLength) == byWord(16, 8));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) == byWord(24, 12));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer) == byWord(32, 16));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Power.SystemContext) == byWord(8, 4));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Power.Type) == byWord(16, 8));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Power.State) == byWord(24, 12));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Power.ShutdownType) == byWord(32, 16));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryInterface.InterfaceType) == byWord(8, 4));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryInterface.Size) == byWord(16, 8));
// Size and Version are two-byte fields sharing one slot, so Version sits at Size + 2 in both
// builds.
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryInterface.Version) == byWord(18, 10));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryInterface.Interface) == byWord(24, 12));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryInterface.InterfaceSpecificData) == byWord(32, 16));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryId.IdType) == byWord(8, 4));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryDeviceRelations.Type) == byWord(8, 4));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceCapabilities.Capabilities) == byWord(8, 4));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Others.Argument1) == byWord(8, 4));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Others.Argument4) == byWord(32, 16));
// The Parameters union spans four pointer slots, 32 (16) bytes from 8 (4), so DeviceObject follows
// at 40 (20).
static_assert(offsetof(IO_STACK_LOCATION, DeviceObject) == byWord(40, 20));
static_assert(offsetof(IO_STACK_LOCATION, FileObject) == byWord(48, 24));
static_assert(offsetof(IO_STACK_LOCATION, CompletionRoutine) == byWord(56, 28));
static_assert(offsetof(IO_STACK_LOCATION, Context) == byWord(64, 32));
// This size leaves out the stack locations, which follow the record at 72 (36) bytes each for
// every StackCount.
static_assert(sizeof(IRP) == byWord(208, 112));
static_assert(offsetof(IRP, MdlAddress) == byWord(8, 4));
static_assert(offsetof(IRP, Flags) == byWord(16, 8));
static_assert(offsetof(IRP, AssociatedIrp.SystemBuffer) == byWord(24, 12));
static_assert(offsetof(IRP, ThreadListEntry) == byWord(32, 16));
static_assert(offsetof(IRP, IoStatus) == byWord(48, 24));
// RequestorMode through CancelIrql are six consecutive one-byte fields, 64 to 69 (32 to 37).
static_assert(offsetof(IRP, RequestorMode) == byWord(64, 32));
static_assert(offsetof(IRP, PendingReturned) == byWord(65, 33));
static_assert(offsetof(IRP, StackCount) == byWord(66, 34));
static_assert(offsetof(IRP, CurrentLocation) == byWord(67, 35));
static_assert(offsetof(IRP, Cancel) == byWord(68, 36));
static_assert(offsetof(IRP, CancelIrql) == byWord(69, 37));
static_assert(offsetof(IRP, UserIosb) == byWord(72, 40));
static_assert(offsetof(IRP, UserEvent) == byWord(80, 44));
static_assert(offsetof(IRP, Overlay) == byWord(88, 48));
static_assert(offsetof(IRP, CancelRoutine) == byWord(104, 56));
static_assert(offsetof(IRP, UserBuffer) == byWord(112, 60));
static_assert(offsetof(IRP, Tail.Overlay.DriverContext) == byWord(120, 64));
// DriverContext spans four pointer slots, 32 (16) bytes from 120 (64), which puts Thread at 152
// (80).
static_assert(offsetof(IRP, Tail.Overlay.Thread) == byWord(152, 80));
static_assert(offsetof(IRP, Tail.Overlay.ListEntry) == byWord(168, 88));
static_assert(offsetof(IRP, Tail.Overlay.CurrentStackLocation) == byWord(184, 96));
static_assert(offsetof(IRP, Tail.Overlay.OriginalFileObject) == byWord(192, 100));
// MajorFunction is the last field: (336 - 112) / 8 = 28 entries on 64-bit and (168 - 56) / 4 = 28
// on 32-bit, so both builds agree on the dispatch table's length.
static_assert(sizeof(DRIVER_OBJECT) == byWord(336, 168));
static_assert(offsetof(DRIVER_OBJECT, DriverExtension) == byWord(48, 24));
static_assert(offsetof(DRIVER_OBJECT, DriverUnload) == byWord(104, 52));
static_assert(offsetof(DRIVER_OBJECT, MajorFunction) == byWord(112, 56));
static_assert(sizeof(DRIVER_EXTENSION) == byWord(40, 20));
static_assert(offsetof(DRIVER_EXTENSION, AddDevice) == byWord(8, 4));
static_assert(offsetof(DEVICE_OBJECT, DeviceExtension) == byWord(64, 40));
static_assert(offsetof(DEVICE_OBJECT, Flags) == byWord(48, 28));
static_assert(offsetof(DEVICE_OBJECT, StackSize) == byWord(76, 48));
static_assert(offsetof(DEVICE_OBJECT, CurrentIrp) == byWord(32, 20));
// The record has no pointer fields, so it is 64 bytes in both builds, and D3Latency at 60 is its
// last four bytes.
static_assert(sizeof(DEVICE_CAPABILITIES) == 64);
static_assert(offsetof(DEVICE_CAPABILITIES, Address) == 8);
static_assert(offsetof(DEVICE_CAPABILITIES, DeviceState) == 16);
static_assert(offsetof(DEVICE_CAPABILITIES, SystemWake) == 44);
static_assert(offsetof(DEVICE_CAPABILITIES, D3Latency) == 60);
// Two two-byte fields share the first slot, followed by three pointer-sized fields: four slots
// make 32 (16) bytes.
static_assert(sizeof(INTERFACE) == byWord(32, 16));
static_assert(offsetof(INTERFACE, Context) == byWord(8, 4));
static_assert(offsetof(INTERFACE, InterfaceReference) == byWord(16, 8));
static_assert(offsetof(INTERFACE, InterfaceDereference) == byWord(24, 12));
static_assert(sizeof(BUS_INTERFACE_STANDARD) == byWord(64, 32));
// The bus interface starts with the 32 (16) byte standard header, so its four routines sit one
// pointer apart from there.
static_assert(offsetof(BUS_INTERFACE_STANDARD, TranslateBusAddress) == byWord(32, 16));
static_assert(offsetof(BUS_INTERFACE_STANDARD, GetDmaAdapter) == byWord(40, 20));
static_assert(offsetof(BUS_INTERFACE_STANDARD, SetBusData) == byWord(48, 24));
static_assert(offsetof(BUS_INTERFACE_STANDARD, GetBusData) == byWord(56, 28));
static_assert(sizeof(DMA_ADAPTER) == byWord(16, 8));
static_assert(offsetof(DMA_ADAPTER, DmaOperations) == byWord(8, 4));
static_assert(offsetof(DMA_OPERATIONS, PutDmaAdapter) == byWord(8, 4));
// BuildMdlFromScatterGatherList lies 14 pointer slots past PutDmaAdapter in both builds: (120 - 8)
// / 8 and (60 - 4) / 4.
static_assert(offsetof(DMA_OPERATIONS, BuildMdlFromScatterGatherList) == byWord(120, 60));
// Count is followed by one pointer-aligned Objects entry, so a list of N objects takes 8 + 8N (4 +
// 4N) bytes.
static_assert(sizeof(DEVICE_RELATIONS) == byWord(16, 8));
static_assert(offsetof(DEVICE_RELATIONS, Objects) == byWord(8, 4));
static_assert(sizeof(IO_STATUS_BLOCK) == byWord(16, 8));
static_assert(offsetof(IO_STATUS_BLOCK, Information) == byWord(8, 4));
// Type comes first, then the packet pointer at 8 (4) and one more pointer-sized field, for 24 (12)
// bytes.
static_assert(sizeof(IO_CSQ_IRP_CONTEXT) == byWord(24, 12));
static_assert(offsetof(IO_CSQ_IRP_CONTEXT, Irp) == byWord(8, 4));
static_assert(offsetof(MDL, ByteCount) == byWord(40, 20));
static_assert(sizeof(POWER_STATE) == 4);

// ---------------------------------------------------------------------------
// Basic types and the registry (ntdef.h, wdm.h)
// ---------------------------------------------------------------------------
static_assert(sizeof(UNICODE_STRING) == byWord(16, 8));
// Two USHORT lengths come first, then the pointer-aligned Buffer.
static_assert(offsetof(UNICODE_STRING, Buffer) == byWord(8, 4));
static_assert(sizeof(LIST_ENTRY) == byWord(16, 8));
static_assert(sizeof(LARGE_INTEGER) == 8);
static_assert(sizeof(GUID) == 16);
// The record has no pointers, so one layout serves both builds; the value bytes begin at Data,
// offset 12, although sizeof rounds up to 16.
static_assert(sizeof(KEY_VALUE_PARTIAL_INFORMATION) == 16);
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type) == 4);
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength) == 8);
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);
static_assert(sizeof(KEY_VALUE_FULL_INFORMATION) == 24);
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Type) == 4);
// DataOffset counts from the record's start, so the value lies past the Name bytes, whose byte
// count is NameLength.
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset) == 8);
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, DataLength) == 12);
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, NameLength) == 16);
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20);

// ---------------------------------------------------------------------------
// The system's own records that follow the word size: the audio driver and
// this driver of one installation are built for the same one, and pointer
// fields sit at their natural alignment. Every other record the deliverables
// exchange (ControlMessage, StatusBlock, SettingsRecord, the offset-addressed
// ring header) has one layout for both, pinned in its header with one set of
// numbers, which each word size's build compiles.
// ---------------------------------------------------------------------------

// The answer to the interface query for GUID_DEVINTERFACE_CONTROL.
static_assert(sizeof(ControlLinkInterface) == byWord(64, 40));
static_assert(offsetof(ControlLinkInterface, Size) == 0x00);
static_assert(offsetof(ControlLinkInterface, Version) == 0x02);
static_assert(offsetof(ControlLinkInterface, Context) == byWord(0x08, 0x04));
static_assert(offsetof(ControlLinkInterface, InterfaceReference) == byWord(0x10, 0x08));
static_assert(offsetof(ControlLinkInterface, InterfaceDereference) == byWord(0x18, 0x0C));
// MessageDisPatch starts where the standard header ends, at 0x20 (0x10), so the record extends a
// complete header.
static_assert(offsetof(ControlLinkInterface, MessageDisPatch) == byWord(0x20, 0x10));
static_assert(offsetof(ControlLinkInterface, dispatchContext) == byWord(0x28, 0x14));
static_assert(offsetof(ControlLinkInterface, reserved) == byWord(0x30, 0x18));
static_assert(offsetof(ControlLinkInterface, pdoIndex) == byWord(0x34, 0x1C));
static_assert(offsetof(ControlLinkInterface, startSampleRate) == byWord(0x38, 0x20));
static_assert(offsetof(ControlLinkInterface, constantOne) == byWord(0x3C, 0x24));
// Its first five fields are the standard interface header.
static_assert(offsetof(ControlLinkInterface, Context) == offsetof(INTERFACE, Context));
static_assert(offsetof(ControlLinkInterface, InterfaceDereference) == offsetof(INTERFACE, InterfaceDereference));

// The LinkMessage records: four words, then the fields of the codes that
// need more.
static_assert(offsetof(LinkWords, word0) == 0x00 && offsetof(LinkWords, word1) == 0x04);
static_assert(offsetof(LinkWords, word2) == 0x08 && offsetof(LinkWords, word3) == 0x0C);
static_assert(offsetof(LinkFormatMessage, word1) == 0x04);
// formatSetting, formatSelector and formatStatus follow the words 4 bytes apart, at the same
// offsets in both builds.
static_assert(offsetof(LinkFormatMessage, formatSetting) == 0x10);
static_assert(offsetof(LinkFormatMessage, formatSelector) == 0x14);
static_assert(offsetof(LinkFormatMessage, formatStatus) == 0x18);
static_assert(offsetof(LinkFifoMessage, word3) == 0x0C);
// The ring pointer is at 0x10 in both builds, which is already 8-aligned on 64-bit; ringChannels
// follows right after it.
static_assert(offsetof(LinkFifoMessage, ring) == 0x10);
static_assert(sizeof(LinkFifoMessage::ring) == byWord(8, 4));
static_assert(offsetof(LinkFifoMessage, ringChannels) == byWord(0x18, 0x14));
static_assert(offsetof(LinkPeriodMessage, word2) == 0x08);
// On 32-bit, reserved sits at 0x0C, where a fourth word would be, and the two pointer-sized fields
// follow it at 0x10 and 0x14; on 64-bit they sit at 0x18 and 0x20.
static_assert(offsetof(LinkPeriodMessage, reserved) == byWord(0x10, 0x0C));
static_assert(offsetof(LinkPeriodMessage, periodCallback) == byWord(0x18, 0x10));
static_assert(offsetof(LinkPeriodMessage, periodContext) == byWord(0x20, 0x14));
static_assert(sizeof(LinkPeriodMessage::periodContext) == byWord(8, 4));

// The pointer-addressed ring header (80 bytes on 64-bit Windows, 68 on
// 32-bit; the 64-bit layout's reserved word at 0x34 is the gap before dataEnd).
static_assert(sizeof(SharedRing) == byWord(80, 68));
// Six 4-byte fields fill 0x00 to 0x18, so data starts at 0x18 in both builds, already 8-aligned on
// 64-bit.
static_assert(offsetof(SharedRing, size) == 0x00);
static_assert(offsetof(SharedRing, writeIndex) == 0x04);
static_assert(offsetof(SharedRing, readIndex) == 0x08);
static_assert(offsetof(SharedRing, bigMask) == 0x0C);
static_assert(offsetof(SharedRing, smallMask) == 0x10);
static_assert(offsetof(SharedRing, elementBytes) == 0x14);
static_assert(offsetof(SharedRing, data) == 0x18);
static_assert(offsetof(SharedRing, channels) == byWord(0x20, 0x1C));
// counters spans 12 bytes in both builds, 0x24 to 0x30 (0x20 to 0x2C), ending where bytesPerSample
// begins.
static_assert(offsetof(SharedRing, counters) == byWord(0x24, 0x20));
static_assert(offsetof(SharedRing, bytesPerSample) == byWord(0x30, 0x2C));
static_assert(offsetof(SharedRing, dataEnd) == byWord(0x38, 0x30));
static_assert(offsetof(SharedRing, ready) == byWord(0x40, 0x34));
// reserved runs to the record's end, 12 bytes in both builds: 0x44 to 0x50 and 0x38 to 0x44.
static_assert(offsetof(SharedRing, reserved) == byWord(0x44, 0x38));
