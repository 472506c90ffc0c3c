/*++
Module: LayoutChecks.cpp
    The layouts of the platform records this driver shares with the kernel,
    the I/O manager and the USB stack, as the 64-bit Windows headers define
    them: the driver fills and reads these fields at these offsets. Compiled
    in every build of the driver, so a declaration that drifts from the
    platform's fails to compile. No code.
--*/
#include <wdm.h>

#include <cstddef>
#include <type_traits>

#include <usb.h>
#include <usbioctl.h>
extern "C" {
#include <usbdlib.h>
}

// ---------------------------------------------------------------------------
// Types and routines whose declarations the driver depends on
// ---------------------------------------------------------------------------
static_assert(std::is_same_v<CCHAR, char>);
static_assert(std::is_same_v<KPROCESSOR_MODE, CCHAR>);
static_assert(std::is_same_v<decltype(KernelMode), MODE> && KernelMode == 0 && UserMode == 1);
static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4 && sizeof(ULONG_PTR) == 8 && sizeof(SIZE_T) == 8);
static_assert(sizeof(WCHAR) == 2 && sizeof(BOOLEAN) == 1 && sizeof(KIRQL) == 1 && sizeof(KSPIN_LOCK) == 8);
// The probes raise; they return nothing (UserAccess.cpp).
static_assert(std::is_same_v<decltype(ProbeForRead(nullptr, 0, 1)), void>);
static_assert(std::is_same_v<decltype(ProbeForWrite(nullptr, 0, 1)), void>);
static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x00220003);

// ---------------------------------------------------------------------------
// USB descriptors and requests (usb.h, usbspec.h)
// ---------------------------------------------------------------------------
static_assert(sizeof(URB) == 152);
static_assert(sizeof(_URB_HEADER) == 24);
static_assert(offsetof(_URB_HEADER, Length) == 0);
static_assert(offsetof(_URB_HEADER, Function) == 2);
static_assert(offsetof(_URB_HEADER, Status) == 4);
static_assert(offsetof(_URB_HEADER, UsbdDeviceHandle) == 8);
static_assert(offsetof(_URB_HEADER, UsbdFlags) == 16);
static_assert(sizeof(_URB_ISOCH_TRANSFER) == 152);
static_assert(offsetof(_URB_ISOCH_TRANSFER, PipeHandle) == 24);
static_assert(offsetof(_URB_ISOCH_TRANSFER, TransferFlags) == 32);
static_assert(offsetof(_URB_ISOCH_TRANSFER, TransferBufferLength) == 36);
static_assert(offsetof(_URB_ISOCH_TRANSFER, TransferBuffer) == 40);
static_assert(offsetof(_URB_ISOCH_TRANSFER, TransferBufferMDL) == 48);
static_assert(offsetof(_URB_ISOCH_TRANSFER, UrbLink) == 56);
static_assert(offsetof(_URB_ISOCH_TRANSFER, StartFrame) == 128);
static_assert(offsetof(_URB_ISOCH_TRANSFER, NumberOfPackets) == 132);
static_assert(offsetof(_URB_ISOCH_TRANSFER, ErrorCount) == 136);
static_assert(offsetof(_URB_ISOCH_TRANSFER, IsoPacket) == 140);
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);
static_assert(offsetof(USBD_ISO_PACKET_DESCRIPTOR, Offset) == 0);
static_assert(offsetof(USBD_ISO_PACKET_DESCRIPTOR, Length) == 4);
static_assert(offsetof(USBD_ISO_PACKET_DESCRIPTOR, Status) == 8);
static_assert(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) == 136);
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferLength) == 36);
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, TransferBuffer) == 40);
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferMDL) == 48);
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, UrbLink) == 56);
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, Index) == 130);
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, DescriptorType) == 131);
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, LanguageId) == 132);
static_assert(sizeof(_URB_SELECT_CONFIGURATION) == 88);
static_assert(offsetof(_URB_SELECT_CONFIGURATION, ConfigurationDescriptor) == 24);
static_assert(offsetof(_URB_SELECT_CONFIGURATION, ConfigurationHandle) == 32);
static_assert(offsetof(_URB_SELECT_CONFIGURATION, Interface) == 40);
static_assert(sizeof(_URB_SELECT_INTERFACE) == 80);
static_assert(offsetof(_URB_SELECT_INTERFACE, ConfigurationHandle) == 24);
static_assert(offsetof(_URB_SELECT_INTERFACE, Interface) == 32);
static_assert(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136);
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferFlags) == 32);
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferBufferLength) == 36);
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferBuffer) == 40);
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferBufferMDL) == 48);
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, UrbLink) == 56);
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, RequestTypeReservedBits) == 128);
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Request) == 129);
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Value) == 130);
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Index) == 132);
static_assert(sizeof(_URB_PIPE_REQUEST) == 40);
static_assert(offsetof(_URB_PIPE_REQUEST, PipeHandle) == 24);
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Length) == 0);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, InterfaceNumber) == 2);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, AlternateSetting) == 3);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Class) == 4);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, InterfaceHandle) == 8);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, NumberOfPipes) == 16);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24);
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24);
static_assert(offsetof(USBD_PIPE_INFORMATION, MaximumPacketSize) == 0);
static_assert(offsetof(USBD_PIPE_INFORMATION, EndpointAddress) == 2);
static_assert(offsetof(USBD_PIPE_INFORMATION, Interval) == 3);
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeType) == 4);
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeHandle) == 8);
static_assert(offsetof(USBD_PIPE_INFORMATION, MaximumTransferSize) == 16);
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeFlags) == 20);
static_assert(sizeof(USBD_INTERFACE_LIST_ENTRY) == 16);
static_assert(offsetof(USBD_INTERFACE_LIST_ENTRY, InterfaceDescriptor) == 0);
static_assert(offsetof(USBD_INTERFACE_LIST_ENTRY, Interface) == 8);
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
static_assert(sizeof(USB_STRING_DESCRIPTOR) == 4);

// ---------------------------------------------------------------------------
// I/O manager records (wdm.h)
// ---------------------------------------------------------------------------
static_assert(sizeof(IO_STACK_LOCATION) == 72);
static_assert(offsetof(IO_STACK_LOCATION, Parameters) == 8);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.OutputBufferLength) == 8);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.InputBufferLength) == 16);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) == 24);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer) == 32);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Power.SystemContext) == 8);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Power.Type) == 16);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Power.State) == 24);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Power.ShutdownType) == 32);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryInterface.InterfaceType) == 8);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryInterface.Size) == 16);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryInterface.Version) == 18);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryInterface.Interface) == 24);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryInterface.InterfaceSpecificData) == 32);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryId.IdType) == 8);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryDeviceRelations.Type) == 8);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceCapabilities.Capabilities) == 8);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Others.Argument1) == 8);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Others.Argument4) == 32);
static_assert(offsetof(IO_STACK_LOCATION, DeviceObject) == 40);
static_assert(offsetof(IO_STACK_LOCATION, FileObject) == 48);
static_assert(offsetof(IO_STACK_LOCATION, CompletionRoutine) == 56);
static_assert(offsetof(IO_STACK_LOCATION, Context) == 64);
static_assert(sizeof(IRP) == 208);
static_assert(offsetof(IRP, MdlAddress) == 8);
static_assert(offsetof(IRP, Flags) == 16);
static_assert(offsetof(IRP, AssociatedIrp.SystemBuffer) == 24);
static_assert(offsetof(IRP, ThreadListEntry) == 32);
static_assert(offsetof(IRP, IoStatus) == 48);
static_assert(offsetof(IRP, RequestorMode) == 64);
static_assert(offsetof(IRP, PendingReturned) == 65);
static_assert(offsetof(IRP, StackCount) == 66);
static_assert(offsetof(IRP, CurrentLocation) == 67);
static_assert(offsetof(IRP, Cancel) == 68);
static_assert(offsetof(IRP, CancelIrql) == 69);
static_assert(offsetof(IRP, UserIosb) == 72);
static_assert(offsetof(IRP, UserEvent) == 80);
static_assert(offsetof(IRP, Overlay) == 88);
static_assert(offsetof(IRP, CancelRoutine) == 104);
static_assert(offsetof(IRP, UserBuffer) == 112);
static_assert(offsetof(IRP, Tail.Overlay.DriverContext) == 120);
static_assert(offsetof(IRP, Tail.Overlay.Thread) == 152);
static_assert(offsetof(IRP, Tail.Overlay.ListEntry) == 168);
static_assert(offsetof(IRP, Tail.Overlay.CurrentStackLocation) == 184);
static_assert(offsetof(IRP, Tail.Overlay.OriginalFileObject) == 192);
static_assert(sizeof(DRIVER_OBJECT) == 336);
static_assert(offsetof(DRIVER_OBJECT, DriverExtension) == 48);
static_assert(offsetof(DRIVER_OBJECT, DriverUnload) == 104);
static_assert(offsetof(DRIVER_OBJECT, MajorFunction) == 112);
static_assert(sizeof(DRIVER_EXTENSION) == 40);
static_assert(offsetof(DRIVER_EXTENSION, AddDevice) == 8);
static_assert(offsetof(DEVICE_OBJECT, DeviceExtension) == 64);
static_assert(offsetof(DEVICE_OBJECT, Flags) == 48);
static_assert(offsetof(DEVICE_OBJECT, StackSize) == 76);
static_assert(offsetof(DEVICE_OBJECT, CurrentIrp) == 32);
static_assert(sizeof(DEVICE_CAPABILITIES) == 64);
static_assert(offsetof(DEVICE_CAPABILITIES, Address) == 8);
static_assert(offsetof(DEVICE_CAPABILITIES, DeviceState) == 16);
static_assert(offsetof(DEVICE_CAPABILITIES, SystemWake) == 44);
static_assert(offsetof(DEVICE_CAPABILITIES, D3Latency) == 60);
static_assert(sizeof(INTERFACE) == 32);
static_assert(offsetof(INTERFACE, Context) == 8);
static_assert(offsetof(INTERFACE, InterfaceReference) == 16);
static_assert(offsetof(INTERFACE, InterfaceDereference) == 24);
static_assert(sizeof(BUS_INTERFACE_STANDARD) == 64);
static_assert(offsetof(BUS_INTERFACE_STANDARD, TranslateBusAddress) == 32);
static_assert(offsetof(BUS_INTERFACE_STANDARD, GetDmaAdapter) == 40);
static_assert(offsetof(BUS_INTERFACE_STANDARD, SetBusData) == 48);
static_assert(offsetof(BUS_INTERFACE_STANDARD, GetBusData) == 56);
static_assert(sizeof(DMA_ADAPTER) == 16);
static_assert(offsetof(DMA_ADAPTER, DmaOperations) == 8);
static_assert(offsetof(DMA_OPERATIONS, PutDmaAdapter) == 8);
static_assert(offsetof(DMA_OPERATIONS, BuildMdlFromScatterGatherList) == 120);
static_assert(sizeof(DEVICE_RELATIONS) == 16);
static_assert(offsetof(DEVICE_RELATIONS, Objects) == 8);
static_assert(sizeof(IO_STATUS_BLOCK) == 16);
static_assert(offsetof(IO_STATUS_BLOCK, Information) == 8);
static_assert(sizeof(IO_CSQ_IRP_CONTEXT) == 24);
static_assert(offsetof(IO_CSQ_IRP_CONTEXT, Irp) == 8);
static_assert(offsetof(MDL, ByteCount) == 40);
static_assert(sizeof(POWER_STATE) == 4);

// ---------------------------------------------------------------------------
// Basic types and the registry (ntdef.h, wdm.h)
// ---------------------------------------------------------------------------
static_assert(sizeof(UNICODE_STRING) == 16);
static_assert(offsetof(UNICODE_STRING, Buffer) == 8);
static_assert(sizeof(LIST_ENTRY) == 16);
static_assert(sizeof(LARGE_INTEGER) == 8);
static_assert(sizeof(GUID) == 16);
static_assert(sizeof(KEY_VALUE_PARTIAL_INFORMATION) == 16);
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type) == 4);
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength) == 8);
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);
static_assert(sizeof(KEY_VALUE_FULL_INFORMATION) == 24);
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Type) == 4);
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset) == 8);
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, DataLength) == 12);
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, NameLength) == 16);
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20);
