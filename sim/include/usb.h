/*++
Module: usb.h (simulated platform)
    USB request blocks (URBs): the records a function driver hands to the USB
    stack with IOCTL_INTERNAL_USB_SUBMIT_URB, their function codes, transfer
    flags and USBD status codes, and the pipe and interface information the
    stack fills in at configuration. Layouts follow the platform in both word
    sizes (pointers and handles are pointer-sized; ULONG is 32 bits); the
    offsets that drivers size their allocations by are pinned below.
--*/
#pragma once

#include <ntdef.h>

#include <cstddef>

#include <usbspec.h>

typedef struct _MDL MDL, *PMDL;

// ---------------------------------------------------------------------------
// Status codes of the USB stack (URB Status and packet Status).
// ---------------------------------------------------------------------------
typedef LONG USBD_STATUS;

#define USBD_SUCCESS(Status) ((USBD_STATUS)(Status) >= 0)
#define USBD_PENDING(Status) ((ULONG)(Status) >> 30 == 1)
#define USBD_ERROR(Status)   ((USBD_STATUS)(Status) < 0)

#define USBD_STATUS_SUCCESS                ((USBD_STATUS)0x00000000L)
#define USBD_STATUS_PENDING                ((USBD_STATUS)0x40000000L)
#define USBD_STATUS_STALL_PID              ((USBD_STATUS)0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING     ((USBD_STATUS)0xC0000005L)
#define USBD_STATUS_XACT_ERROR             ((USBD_STATUS)0xC0000011L)
#define USBD_STATUS_INVALID_URB_FUNCTION   ((USBD_STATUS)0x80000200L)
#define USBD_STATUS_INVALID_PARAMETER      ((USBD_STATUS)0x80000300L)
#define USBD_STATUS_INVALID_PIPE_HANDLE    ((USBD_STATUS)0x80000600L)
#define USBD_STATUS_BAD_START_FRAME        ((USBD_STATUS)0xC0000A00L)
#define USBD_STATUS_ISOCH_REQUEST_FAILED   ((USBD_STATUS)0xC0000B00L)
#define USBD_STATUS_DEVICE_GONE            ((USBD_STATUS)0xC0007000L)
#define USBD_STATUS_CANCELED               ((USBD_STATUS)0xC0010000L)
#define USBD_STATUS_ISO_NOT_ACCESSED_BY_HW ((USBD_STATUS)0xC0020000L)
#define USBD_STATUS_ISO_NOT_ACCESSED_LATE  ((USBD_STATUS)0xC0050000L)

// ---------------------------------------------------------------------------
// URB function codes.
// ---------------------------------------------------------------------------
#define URB_FUNCTION_SELECT_CONFIGURATION            0x0000
#define URB_FUNCTION_SELECT_INTERFACE                0x0001
#define URB_FUNCTION_ABORT_PIPE                      0x0002
#define URB_FUNCTION_ISOCH_TRANSFER                  0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE      0x000B
#define URB_FUNCTION_CLASS_DEVICE                    0x001A
#define URB_FUNCTION_CLASS_INTERFACE                 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT                  0x001C
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT    0x0024
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE   0x0028

// Transfer flags.
#define USBD_TRANSFER_DIRECTION_OUT  0
#define USBD_TRANSFER_DIRECTION_IN   0x00000001
#define USBD_SHORT_TRANSFER_OK       0x00000002
#define USBD_START_ISO_TRANSFER_ASAP 0x00000004

#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 0x1000

// ---------------------------------------------------------------------------
// Handles, pipe and interface information.
// ---------------------------------------------------------------------------
typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

typedef enum _USBD_PIPE_TYPE {
    UsbdPipeTypeControl,
    UsbdPipeTypeIsochronous,
    UsbdPipeTypeBulk,
    UsbdPipeTypeInterrupt
} USBD_PIPE_TYPE;

typedef struct _USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;  // filled by the stack
    UCHAR EndpointAddress;     // filled by the stack
    UCHAR Interval;            // filled by the stack
    USBD_PIPE_TYPE PipeType;   // filled by the stack
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;  // set by the driver
    ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

typedef struct _USBD_INTERFACE_INFORMATION {
    USHORT Length;  // bytes of this record including every pipe record
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;     // filled by the stack
    UCHAR SubClass;  // filled by the stack
    UCHAR Protocol;  // filled by the stack
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

typedef struct _USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;        // set by the driver: start of the packet in the buffer
    ULONG Length;        // IN: bytes received, filled by the stack
    USBD_STATUS Status;  // filled by the stack
} USBD_ISO_PACKET_DESCRIPTOR, *PUSBD_ISO_PACKET_DESCRIPTOR;

// ---------------------------------------------------------------------------
// URBs.
// ---------------------------------------------------------------------------
struct _URB_HEADER {
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

struct _URB_SELECT_INTERFACE {
    struct _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_SELECT_CONFIGURATION {
    struct _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // NULL: unconfigure
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;  // one record per interface follows
};

struct _URB_PIPE_REQUEST {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

struct _URB_ISOCH_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    ULONG StartFrame;  // 1 ms frame of the first packet, unless ASAP
    ULONG NumberOfPackets;
    ULONG ErrorCount;  // packets that failed, filled by the stack
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

typedef struct _URB {
    union {
        struct _URB_HEADER UrbHeader;
        struct _URB_SELECT_INTERFACE UrbSelectInterface;
        struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        struct _URB_PIPE_REQUEST UrbPipeRequest;
        struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
        struct _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
    };
} URB, *PURB;

// ---------------------------------------------------------------------------
// Layout pins (both word sizes).
// ---------------------------------------------------------------------------
#define KOLVIVU_USB_PIN(type, field, off64, off32) \
    static_assert(offsetof(type, field) == (sizeof(void*) == 8 ? (off64) : (off32)), #type "." #field)
#define KOLVIVU_USB_SIZE(type, size64, size32) \
    static_assert(sizeof(type) == (sizeof(void*) == 8 ? (size64) : (size32)), "sizeof " #type)

KOLVIVU_USB_SIZE(struct _URB_HEADER, 24, 16);
KOLVIVU_USB_SIZE(USBD_PIPE_INFORMATION, 24, 20);
KOLVIVU_USB_PIN(USBD_PIPE_INFORMATION, PipeHandle, 8, 8);
KOLVIVU_USB_PIN(USBD_PIPE_INFORMATION, MaximumTransferSize, 16, 12);
KOLVIVU_USB_SIZE(USBD_INTERFACE_INFORMATION, 48, 36);
KOLVIVU_USB_PIN(USBD_INTERFACE_INFORMATION, NumberOfPipes, 16, 12);
KOLVIVU_USB_PIN(USBD_INTERFACE_INFORMATION, Pipes, 24, 16);
KOLVIVU_USB_SIZE(struct _URB_SELECT_INTERFACE, 80, 56);
KOLVIVU_USB_PIN(struct _URB_SELECT_CONFIGURATION, Interface, 40, 24);
KOLVIVU_USB_SIZE(struct _URB_PIPE_REQUEST, 40, 24);
KOLVIVU_USB_SIZE(struct _URB_CONTROL_DESCRIPTOR_REQUEST, 136, 80);
KOLVIVU_USB_PIN(struct _URB_CONTROL_DESCRIPTOR_REQUEST, Index, 130, 74);
KOLVIVU_USB_SIZE(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, 136, 80);
KOLVIVU_USB_PIN(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Request, 129, 73);
KOLVIVU_USB_SIZE(struct _URB_ISOCH_TRANSFER, 152, 96);
KOLVIVU_USB_PIN(struct _URB_ISOCH_TRANSFER, StartFrame, 128, 72);
KOLVIVU_USB_PIN(struct _URB_ISOCH_TRANSFER, IsoPacket, 140, 84);
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12, "iso packet descriptor");

#undef KOLVIVU_USB_PIN
#undef KOLVIVU_USB_SIZE
