/*++
Module: usbd.cpp (simulated platform, USB stack)
    The USB stack's library routines for function drivers: descriptor
    parsing and the select-configuration request builder.
--*/
#include <wdm.h>

#include <usbdlib.h>

#include <sim/pool.h>

namespace {
constexpr ULONG USBD_TAG = sim::poolTag("USBD");
}

// Walks descriptors from StartPosition, stepping by each bLength, and returns the first whose
// bDescriptorType equals DescriptorType. StartPosition itself is tested, so a caller that wants
// the next match must pass the address just past the previous one.
extern "C" PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                                        LONG DescriptorType)
{
    auto* begin = static_cast<PUCHAR>(DescriptorBuffer);
    auto* end = begin + TotalLength;
    auto* p = static_cast<PUCHAR>(StartPosition);
    // A start at or beyond the end needs no check here, because the loop condition fails at once
    // and the result is null.
    if (p < begin) return nullptr;
    // A descriptor counts only when its header and its whole bLength lie in
    // the buffer; a zero bLength would loop for ever, so it ends the walk.
    while (p + sizeof(USB_COMMON_DESCRIPTOR) <= end) {
        auto* d = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(p);
        // Example: in a 9-byte buffer, a descriptor at offset 4 with bLength 9 would end at 13 >
        // 9, so the walk stops and returns null rather than skipping it.
        if (d->bLength < sizeof(USB_COMMON_DESCRIPTOR) || p + d->bLength > end) return nullptr;
        if (d->bDescriptorType == DescriptorType) return d;
        p += d->bLength;
    }
    return nullptr;
}

// Each filter equal to -1 matches any value. The first interface descriptor at or after
// StartPosition that passes every filter is returned, or null if none does.
extern "C" PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol)
{
    if (ConfigurationDescriptor == nullptr) return nullptr;
    PVOID position = StartPosition;
    for (;;) {
        auto* d = USBD_ParseDescriptors(ConfigurationDescriptor, ConfigurationDescriptor->wTotalLength, position,
                                        USB_INTERFACE_DESCRIPTOR_TYPE);
        if (d == nullptr) return nullptr;
        // Interface descriptors shorter than the full structure are passed over, so their fields
        // are never read.
        if (d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto* i = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
            if ((InterfaceNumber == -1 || i->bInterfaceNumber == InterfaceNumber) &&
                (AlternateSetting == -1 || i->bAlternateSetting == AlternateSetting) &&
                (InterfaceClass == -1 || i->bInterfaceClass == InterfaceClass) &&
                (InterfaceSubClass == -1 || i->bInterfaceSubClass == InterfaceSubClass) &&
                (InterfaceProtocol == -1 || i->bInterfaceProtocol == InterfaceProtocol))
                return i;
        }
        // Moving past the current descriptor keeps the next search from finding it again. The loop
        // ends when the parse returns null.
        position = reinterpret_cast<PUCHAR>(d) + d->bLength;
    }
}

// InterfaceList ends at the first entry with a null InterfaceDescriptor. Each listed entry gets
// its Interface set to its record inside the returned URB, which the caller owns.
extern "C" PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                  PUSBD_INTERFACE_LIST_ENTRY InterfaceList)
{
    if (ConfigurationDescriptor == nullptr || InterfaceList == nullptr) return nullptr;
    SIZE_T size = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
    ULONG count = 0;
    for (; InterfaceList[count].InterfaceDescriptor != nullptr; ++count)
        size += GET_USBD_INTERFACE_SIZE(InterfaceList[count].InterfaceDescriptor->bNumEndpoints);
    // An empty list still gets a full-size URB.
    if (size < sizeof(struct _URB_SELECT_CONFIGURATION)) size = sizeof(struct _URB_SELECT_CONFIGURATION);
    // The URB length is stored as a USHORT, so larger requests are refused.
    if (size > 0xFFFF) return nullptr;

    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, USBD_TAG));
    if (urb == nullptr) return nullptr;
    RtlZeroMemory(urb, size);
    UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), ConfigurationDescriptor);

    auto* record = &urb->UrbSelectConfiguration.Interface;
    for (ULONG i = 0; i < count; ++i) {
        const PUSB_INTERFACE_DESCRIPTOR d = InterfaceList[i].InterfaceDescriptor;
        record->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(d->bNumEndpoints));
        record->InterfaceNumber = d->bInterfaceNumber;
        record->AlternateSetting = d->bAlternateSetting;
        record->NumberOfPipes = d->bNumEndpoints;
        for (ULONG p = 0; p < d->bNumEndpoints; ++p)
            record->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        InterfaceList[i].Interface = record;
        // Records are packed back to back, so the next one starts Length bytes past this one.
        record = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(record) + record->Length);
    }
    return urb;
}
